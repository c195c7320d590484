// The dashboard's values from recorded /proc and /sys trees (an Intel laptop, an AMD desktop, a
// Raspberry Pi; each with a later snapshot of its counters), from files, commands and MQTT
// payloads, and the text templates that show them.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "dashboard/value_text.h"
#include "dashboard/values.h"
#include "support/capture_stderr.h"
#include "support/files.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Both clocks are fixed and passed in by hand, so a test moves time with start + 2s instead of
// sleeping, and rates come out as exact figures.
const auto start = std::chrono::steady_clock::time_point{} + 1000s;
const auto wall = std::chrono::system_clock::time_point{} + 1765000000s;

// A recorded tree copied where the test may change it.
ValueRoots tree_copy(const std::string& tree)
{
    // Each test works on a copy because go_later writes over the tree. The copy includes the later
    // directory, and its top is passed as root so that go_later can find it.
    const std::string dir = scratch_dir("dashboard-" + tree);
    fs::copy(fs::path(DASHBOARD_TREES_DIR) / tree, dir, fs::copy_options::recursive);
    return ValueRoots{dir + "/proc", dir + "/sys", dir};
}

void write_text(const std::string& path, const std::string& text)
{
    // Rewritten in place, as the kernel's files change: a descriptor kept open sees it.
    std::ofstream(path, std::ios::trunc) << text;
}

// The tree's later snapshot written over its files.
void go_later(const ValueRoots& roots)
{
    // A file keeps its place below later: later/proc/stat is written over proc/stat. Files without
    // a later version keep their first contents, and none is removed. Whatever a test wrote itself
    // is replaced too if the snapshot has that file, so such a file has to be written again
    // afterwards.
    const fs::path later = fs::path(roots.root) / "later";
    for (const auto& entry : fs::recursive_directory_iterator(later)) {
        if (entry.is_regular_file()) {
            write_text((fs::path(roots.root) / fs::relative(entry.path(), later)).string(),
                       read_text(entry.path().string()));
        }
    }
}

// Runs the commands until none is running, waiting on their descriptors.
void finish_commands(ValueSampler& sampler, std::chrono::steady_clock::time_point now)
{
    // The descriptors are asked for anew in each round, since a command that has ended drops out
    // of the list; an empty list means that none is running.
    for (std::vector<int> fds; !(fds = value_descriptors(sampler)).empty();) {
        std::vector<pollfd> polled;
        for (int fd : fds) {
            polled.push_back({fd, POLLIN, 0});
        }
        // The limit of 10 s is real time, unlike the time given to the sampler. A failure here
        // leaves this helper alone, not the test that called it.
        ASSERT_GT(poll(polled.data(), polled.size(), 10000), 0) << "a command never ended";
        // The sampler is told the same time in each round, so however long the commands really
        // take, none reaches its timeout.
        values_ready(sampler, now);
    }
}

using Expected = std::variant<double, std::string, std::nullopt_t>;  // nullopt: not readable

// One value of one recorded tree, with what it should be after each of two samples.
struct TreeCase {
    const char* tree;
    const char* name;
    Expected first;  // after the first sample
    Expected later;  // after the second, 2 s later on the later snapshot
};

TEST(DashboardValues, RecordedTreesGiveTheirValues)
{
    // The factor from the kB of /proc/meminfo, which are 1024 bytes, to the bytes in which the
    // memory values are given.
    const double gib_of_kb = 1024;
    // Values made from counters have nothing to show after one sample, so their first entry is
    // nullopt. The second is the difference over 2 s: 2048 sectors of 512 bytes give 524288 bytes
    // a second. Values read as they stand, such as load or temperature, are there from the first
    // sample.
    const TreeCase cases[] = {
        {"intel-laptop", "cpu.percent", std::nullopt, 20.0},
        {"intel-laptop", "cpu.0.percent", std::nullopt, 30.0},
        {"intel-laptop", "cpu.1.percent", std::nullopt, 10.0},
        {"intel-laptop", "cpu.2.percent", std::nullopt, std::nullopt},
        {"intel-laptop", "cpu.frequency", 2100.0, 2100.0},
        {"intel-laptop", "cpu.temperature", 52.0, 52.0},  // coretemp's package, not acpitz
        {"intel-laptop", "memory.percent", 25.0, 25.0},
        {"intel-laptop", "memory.used", 4000000 * gib_of_kb, 4000000 * gib_of_kb},
        {"intel-laptop", "memory.total", 16000000 * gib_of_kb, 16000000 * gib_of_kb},
        {"intel-laptop", "memory.available", 12000000 * gib_of_kb, 12000000 * gib_of_kb},
        {"intel-laptop", "swap.percent", 25.0, 25.0},
        {"intel-laptop", "load.1", 0.52, 0.52},
        {"intel-laptop", "load.15", 0.59, 0.59},
        {"intel-laptop", "uptime", 93784.5, 93784.5},
        // The NVMe disk alone: not its partitions nor the loop device
        {"intel-laptop", "disk.read", std::nullopt, 2048 * 512 / 2.0},
        {"intel-laptop", "disk.write", std::nullopt, 4096 * 512 / 2.0},
        {"intel-laptop", "net.rx", std::nullopt, 3000000 / 2.0},  // not lo
        {"intel-laptop", "net.tx", std::nullopt, 200000 / 2.0},
        {"intel-laptop", "battery.percent", 87.0, 87.0},
        {"intel-laptop", "battery.status", std::string("Discharging"), std::string("Discharging")},
        {"intel-laptop", "gpu.percent", std::nullopt, std::nullopt},  // an Intel GPU: none
        {"amd-desktop", "cpu.percent", std::nullopt, 55.0},
        {"amd-desktop", "cpu.3.percent", std::nullopt, 100.0},
        {"amd-desktop", "cpu.frequency", 3750.0, 3750.0},    // /proc/cpuinfo: no cpufreq
        {"amd-desktop", "cpu.temperature", 51.75, 51.75},    // Tdie before Tctl
        {"amd-desktop", "swap.percent", 0.0, 0.0},           // no swap
        {"amd-desktop", "disk.read", std::nullopt, 10000 * 512 / 2.0},  // not dm-0 again
        {"amd-desktop", "disk.write", std::nullopt, 1000 * 512 / 2.0},
        {"amd-desktop", "net.rx", std::nullopt, 401000 / 2.0},
        {"amd-desktop", "gpu.percent", 37.0, std::nullopt},  // asleep later: not read
        {"amd-desktop", "gpu.memory.percent", 25.0, std::nullopt},
        {"amd-desktop", "gpu.temperature", 45.0, std::nullopt},
        {"amd-desktop", "battery.percent", std::nullopt, std::nullopt},  // a mouse's is not one
        {"raspberry-pi", "cpu.percent", std::nullopt, 37.5},  // iowait that went back
        {"raspberry-pi", "cpu.temperature", 48.312, 48.312},
        {"raspberry-pi", "cpu.frequency", 1500.0, 1500.0},
        {"raspberry-pi", "memory.percent", 25.0, 25.0},
        {"raspberry-pi", "disk.read", std::nullopt, 200 * 512 / 2.0},
        {"raspberry-pi", "disk.write", std::nullopt, 400 * 512 / 2.0},
        {"raspberry-pi", "net.tx", std::nullopt, 50000 / 2.0},
    };
    // Compares by the kind of expectation: not readable, a number, or an exact text. The number's
    // tolerance is a millionth of what is expected, but at least 0.000001, so that small figures
    // and zero have some room as well.
    const auto check = [](const Value& value, const Expected& expected, const std::string& what) {
        if (std::holds_alternative<std::nullopt_t>(expected)) {
            EXPECT_FALSE(value.readable) << what;
        } else if (const double* number = std::get_if<double>(&expected)) {
            // Stops this check before the number is dereferenced, which an empty one would not
            // allow.
            ASSERT_TRUE(value.readable && value.number) << what;
            EXPECT_NEAR(*value.number, *number, 1e-6 * std::max(1.0, *number)) << what;
        } else {
            EXPECT_TRUE(value.readable) << what;
            EXPECT_EQ(value.text, std::get<std::string>(expected)) << what;
        }
    };
    // One sampler a tree, made for all of the tree's names.
    for (const char* tree : {"intel-laptop", "amd-desktop", "raspberry-pi"}) {
        // The sampler is made for just the names used, as a theme would do it, so the cases of one
        // tree are gathered first.
        std::vector<std::string> names;
        for (const TreeCase& c : cases) {
            // One side is made a string because comparing two char pointers would compare
            // addresses and not the names.
            if (c.tree == std::string(tree)) {
                names.push_back(c.name);
            }
        }
        const ValueRoots roots = tree_copy(tree);
        ValueSampler sampler = make_value_sampler({}, names, roots);
        // Messages about values that cannot be read are expected here and are kept out of the
        // test's output; their wording is checked in other tests.
        capture_stderr([&] { sample_values(sampler, start, wall); });
        // The first values are set aside, as the second sample replaces them in the sampler.
        std::vector<Value> first;
        for (const std::string& name : names) {
            first.push_back(value_of(sampler, name));
        }
        // The files have to change between the two samples, and the 2 s added to the time are what
        // the rates are divided by.
        go_later(roots);
        capture_stderr([&] { sample_values(sampler, start + 2s, wall + 2s); });
        // Runs in step with names: both loops pass over the cases in the same order and pick them
        // by the same condition.
        std::size_t at = 0;
        for (const TreeCase& c : cases) {
            if (c.tree == std::string(tree)) {
                const std::string what = std::string(tree) + " " + c.name;
                check(first[at++], c.first, what + ", first sample");
                check(value_of(sampler, c.name), c.later, what + ", later");
            }
        }
    }
}

TEST(DashboardValues, DeclaredDisksNetsAndSensors)
{
    const ValueRoots roots = tree_copy("intel-laptop");
    // The scratch directory's own device, as diskstats would count it.
    struct stat status {};
    ASSERT_EQ(stat(roots.root.c_str(), &status), 0);
    const std::string device = std::to_string(major(status.st_dev)) + " " +
                               std::to_string(minor(status.st_dev)) + " scratch ";
    // After the name come reads, merged reads, sectors read and time, then the same four for
    // writes. So 1000 sectors have been read and 2000 written so far.
    write_text(roots.proc + "/diskstats", device + "10 0 1000 0 10 0 2000 0 0 0 0 0 0 0 0 0 0\n");
    ValueDeclarations declarations;
    // Mounts are found under the root: the scratch directory stands for the host's.
    declarations.disks = {{"here", "/"}, {"gone", "/no-such-mount"}};
    // The tree has no eth9, nor the mount and the last sensor declared here: each kind of
    // declaration has one that can be read and one that cannot.
    declarations.nets = {{"wifi", "wlp0s20f3"}, {"cable", "eth9"}};
    // Each sensor is given by its name in the theme, its chip and the label or input on that chip.
    declarations.sensors = {{"ssd", "nvme", "Composite"}, {"fan", "thinkpad", "fan1"},
                            {"missing", "nvme", "Sensor 9"}};
    const std::vector<std::string> names{
        "disk.here.percent", "disk.here.used", "disk.here.total", "disk.here.read",
        "disk.here.write", "disk.gone.percent", "net.wifi.rx", "net.cable.rx",
        "sensor.ssd", "sensor.fan", "sensor.missing"};
    ValueSampler sampler = make_value_sampler(declarations, names, roots);
    // The messages are taken from the first sample, where what is missing is already known.
    const std::string said = capture_stderr([&] { sample_values(sampler, start, wall); });
    go_later(roots);
    // Written after go_later, which could otherwise put the snapshot's own diskstats over it.
    // Sectors read go from 1000 to 1400 and those written from 2000 to 2800.
    write_text(roots.proc + "/diskstats", device + "10 0 1400 0 10 0 2800 0 0 0 0 0 0 0 0 0 0\n");
    capture_stderr([&] { sample_values(sampler, start + 4s, wall + 4s); });

    const Value total = value_of(sampler, "disk.here.total");
    const Value used = value_of(sampler, "disk.here.used");
    const Value percent = value_of(sampler, "disk.here.percent");
    ASSERT_TRUE(total.number && used.number && percent.number);
    // The space is that of the real file system the test runs on, so only what holds for any disk
    // can be checked.
    EXPECT_GT(*total.number, 0);
    EXPECT_LE(*used.number, *total.number);
    EXPECT_GE(*percent.number, 0);
    EXPECT_LE(*percent.number, 100);
    // 400 sectors over 4 s are 51200 bytes a second. The number is optional, and an empty one
    // compares unequal, so this also fails when the value could not be read.
    EXPECT_EQ(value_of(sampler, "disk.here.read").number, 400 * 512 / 4.0);
    EXPECT_EQ(value_of(sampler, "disk.here.write").number, 800 * 512 / 4.0);
    EXPECT_FALSE(value_of(sampler, "disk.gone.percent").readable);
    // The same 3000000 bytes as in the test of the trees, here spread over 4 s instead of 2.
    EXPECT_EQ(value_of(sampler, "net.wifi.rx").number, 3000000 / 4.0);
    EXPECT_FALSE(value_of(sampler, "net.cable.rx").readable);
    EXPECT_EQ(value_of(sampler, "sensor.ssd").number, 38.85);
    EXPECT_EQ(value_of(sampler, "sensor.fan").number, 2400);
    EXPECT_FALSE(value_of(sampler, "sensor.missing").readable);
    // A value that cannot be read is reported by its full name with the reason, and the path shown
    // is the one really looked at, root included.
    EXPECT_NE(said.find("disk.gone.percent cannot be read: no file system space at " +
                        roots.root + "/no-such-mount"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("net.cable.rx cannot be read: no interface eth9"), std::string::npos) << said;
    EXPECT_NE(said.find("sensor.missing cannot be read"), std::string::npos) << said;
}

TEST(DashboardValues, RootsFromTheEnvironment)
{
    setenv("HOST_PROC", "/host/proc", 1);
    setenv("HOST_SYS", "/host/sys", 1);
    const ValueRoots host = value_roots_from_environment();
    // Unset before the second reading, which has to fall back to the machine's own /proc and /sys,
    // and so that later tests in this process do not inherit them.
    unsetenv("HOST_PROC");
    unsetenv("HOST_SYS");
    const ValueRoots own = value_roots_from_environment();
    EXPECT_EQ(host.proc, "/host/proc");
    EXPECT_EQ(host.sys, "/host/sys");
    EXPECT_EQ(own.proc, "/proc");
    EXPECT_EQ(own.sys, "/sys");
}

TEST(DashboardValues, DisksUnderHostProcAreTheHostsNeverThisProcesssOwn)
{
    const ValueRoots tree = tree_copy("amd-desktop");
    // The directory is made so that its space can be asked for once HOST_ROOT points at the tree.
    const std::string declared_under = tree.root + "/home/media files/films";
    fs::create_directories(declared_under);
    ValueDeclarations declarations;
    declarations.disks = {{"media", "/home/media files/films"}, {"home", "/home"}};
    const std::vector<std::string> names{"disk.percent", "disk.total", "disk.media.total",
                                         "disk.media.read", "disk.media.write", "disk.home.read"};
    // Takes two samples 4 s apart with roots read from the environment, and returns the sampler
    // for its values to be looked at. A null host_root leaves HOST_ROOT unset; said receives the
    // messages of the first sample.
    const auto sampled = [&](const char* host_root, std::string& said) {
        setenv("HOST_PROC", tree.proc.c_str(), 1);
        if (host_root != nullptr) {
            setenv("HOST_ROOT", host_root, 1);
        }
        // The environment matters only during this call, so the variables are removed right after
        // it and do not leak into the next run or test.
        const ValueRoots roots = value_roots_from_environment();
        unsetenv("HOST_PROC");
        unsetenv("HOST_ROOT");
        // The call before this one has left the later snapshot in place. Without the first
        // counters put back, the second call would find no difference and its rates would be 0.
        write_text(tree.proc + "/diskstats", read_text(std::string(DASHBOARD_TREES_DIR) +
                                                       "/amd-desktop/proc/diskstats"));
        ValueSampler sampler = make_value_sampler(declarations, names, roots);
        said = capture_stderr([&] { sample_values(sampler, start, wall); });
        go_later(tree);
        sample_values(sampler, start + 4s, wall + 4s);
        return sampler;
    };

    // The host's mount table tells the devices (the mount with a space in its name, not
    // /home/media beside it); the host's root, which a recorded tree lacks, is not this
    // process's own.
    std::string said;
    ValueSampler host = sampled(nullptr, said);
    // 2000 sectors over 4 s, 256000 bytes a second. The rate needs just the device from the mount
    // table, so it can be read even where the space of the same disk cannot.
    EXPECT_EQ(value_of(host, "disk.media.read").number, 2000 * 512 / 4.0);
    EXPECT_EQ(value_of(host, "disk.media.write").number, 1000 * 512 / 4.0);
    EXPECT_EQ(value_of(host, "disk.home.read").number, 8000 * 512 / 4.0);
    EXPECT_FALSE(value_of(host, "disk.percent").readable);
    EXPECT_FALSE(value_of(host, "disk.media.total").readable);
    // Without HOST_ROOT the host's root is looked for through process 1 under the given /proc, and
    // the message tells which variable would help.
    EXPECT_NE(said.find("disk.percent cannot be read: no file system space at " + tree.proc +
                        "/1/root: No such file or directory (HOST_ROOT names where the host's "
                        "root is)"),
              std::string::npos)
        << said;

    // HOST_ROOT: the space of the host's root and of its mounts under it.
    ValueSampler under = sampled(tree.root.c_str(), said);
    struct statvfs space {};
    ASSERT_EQ(statvfs(tree.root.c_str(), &space), 0);
    // The total is counted in fragments of f_frsize bytes, as statvfs defines f_blocks.
    const double total = double(space.f_blocks) * double(space.f_frsize);
    EXPECT_EQ(value_of(under, "disk.total").number, total);
    EXPECT_EQ(value_of(under, "disk.media.total").number, total);
    EXPECT_EQ(value_of(under, "disk.media.read").number, 2000 * 512 / 4.0);
}

TEST(DashboardValues, NotReadableIsSaidOnceAndDrawnAsADash)
{
    const ValueRoots roots = tree_copy("amd-desktop");
    std::string error;
    std::size_t column = 0;
    // The four placeholders cover a value that is missing for good, one that goes away, one that
    // needs two samples, and a core that does not exist.
    const auto text = parse_text_template(
        "{battery.percent:.0f} % {gpu.percent} {cpu.percent} {cpu.4.percent}", {}, error, column);
    ASSERT_TRUE(text) << error;
    // The template itself tells which values it needs, and the sampler is made for those.
    ValueSampler sampler = make_value_sampler({}, template_value_names(*text), roots);
    std::string said = capture_stderr([&] { sample_values(sampler, start, wall); });
    // A dash replaces a missing value whatever format was asked for, so .0f does no harm on the
    // battery. The CPU shows a dash too, as one sample gives no difference yet.
    EXPECT_EQ(expand_text(*text, sampler), "\u2013 % 37 \u2013 \u2013");
    go_later(roots);  // the GPU falls asleep: not read, and not a problem to say
    said += capture_stderr([&] { sample_values(sampler, start + 2s, wall + 2s); });
    EXPECT_EQ(expand_text(*text, sampler), "\u2013 % \u2013 55 \u2013");
    // A third sample with the same values still missing must add nothing to what has been said.
    said += capture_stderr([&] { sample_values(sampler, start + 4s, wall + 4s); });
    // A core it lacks is said once its cores are counted, at the second sample.
    EXPECT_EQ(said, "panelshow: battery.percent cannot be read: no battery in " + roots.sys +
                        "/class/power_supply\npanelshow: cpu.4.percent cannot be read: no cpu4 in " +
                        roots.proc + "/stat\n");
}

TEST(DashboardValues, NamesThatExist)
{
    // Only names are checked here. No sampler is made, so the command does not run and neither the
    // file nor the interface has to exist.
    ValueDeclarations declarations;
    declarations.disks = {{"home", "/home"}};
    declarations.nets = {{"wan", "eth0"}};
    declarations.sensors = {{"ccd", "k10temp", "Tccd1"}};
    declarations.commands = {{"weather", {"true"}}};
    declarations.files = {{"door", "/run/door"}};
    declarations.mqtts = {{"living", "home/living/temperature"}};
    // A core's number is accepted without regard to how many this machine has: cpu.127.percent is
    // a good name, and a missing core shows up when sampling.
    for (const char* name :
         {"time", "cpu.percent", "cpu.0.percent", "cpu.127.percent", "cpu.temperature",
          "memory.available", "swap.percent", "load.15", "uptime", "disk.write", "net.tx",
          "battery.status", "gpu.memory.percent", "disk.home.percent", "disk.home.read",
          "net.wan.rx", "sensor.ccd", "command.weather", "file.door", "mqtt.living"}) {
        EXPECT_TRUE(value_name_exists(declarations, name)) << name;
    }
    // Names cut short, with a wrong or doubled part, or with a declared kind but an undeclared
    // name. A declared disk needs its last part: disk.home alone is no value.
    for (const char* name :
         {"", "cpu", "cpu.x.percent", "cpu..percent", "cpu.0.temperature", "memory", "load.2",
          "disk.home", "disk.home.speed", "disk.other.percent", "net.wan", "net.lan.rx",
          "sensor.other", "command.other", "file.", "mqtt.living.x", "gpu.memory"}) {
        EXPECT_FALSE(value_name_exists(declarations, name)) << name;
    }
}

TEST(DashboardValueText, TemplatesExpand)
{
    // One template with the message it is given and the text it should become.
    struct Case {
        const char* text;
        const char* payload;  // heard on the topic of mqtt.x; nullptr: nothing heard
        const char* expanded;
    };
    // A format that does not suit the message falls back to the message's own text instead of
    // failing. Sizes count in steps of 1024 and rates in steps of 1000: 3435973837 bytes are 3.2
    // GiB. 273600 s are three days of 86400 s and 14400 s more, so 3 d 4 h.
    const Case cases[] = {
        {"CPU {mqtt.x:.0f} %", "12.6", "CPU 13 %"},
        {"[{mqtt.x:>6.1f}]", "3.14159", "[   3.1]"},
        {"[{mqtt.x:<5}]", "on", "[on   ]"},  // a string's format on a text
        {"{mqtt.x:.1f}", "open", "open"},     // a number's format on a text: the text
        {"{mqtt.x}", "21.50", "21.50"},       // as it came
        {"{mqtt.x:size}", "3435973837", "3.2 GiB"},
        {"{mqtt.x:rate}", "1400000", "1.4 MB/s"},
        {"{mqtt.x:duration}", "273600", "3 d 4 h"},
        {"{mqtt.x:size}", "text", "text"},
        {"{{mqtt.x}} {{{mqtt.x}}}", "1", "{mqtt.x} {1}"},
        {"}}{{", "1", "}{"},
        {"{mqtt.x} °C", nullptr, "\u2013 °C"},
        {"{mqtt.x:.0f}", " 7\n8", "7"},  // the first line, trimmed
        {"{time}", "1", "13:37"},
        {"{time:%Y-%m-%d %a}", "1", "2025-12-06 Sat"},
        {"", "1", ""},
    };
    ValueDeclarations declarations;
    declarations.mqtts = {{"x", "home/x"}};
    const char* zone = std::getenv("TZ");
    // Copied before setenv, since changing the environment may invalidate the pointer getenv gave.
    const std::string saved_zone = zone ? zone : "";
    // {time} shows local time, so the zone is fixed to make 13:37 come out on any machine; tzset
    // makes the C library take it up.
    setenv("TZ", "UTC", 1);
    tzset();
    for (const Case& c : cases) {
        std::string error;
        std::size_t column = 0;
        const auto text = parse_text_template(c.text, declarations, error, column);
        ASSERT_TRUE(text) << c.text << ": " << error;
        // A fresh sampler for each case, so no message heard in one case is still there in the
        // next.
        ValueSampler sampler = make_value_sampler(declarations, template_value_names(*text), {});
        // 2025-12-06 13:37:00 UTC
        sample_values(sampler, start, std::chrono::system_clock::time_point{} + 1765028220s);
        if (c.payload) {
            // Accepted because the topic is declared, even where the template does not use mqtt.x,
            // as in the cases with {time}.
            EXPECT_TRUE(set_mqtt_value(sampler, "home/x", c.payload));
        }
        // A topic nobody declared is refused. This comes before the expansion, so a 5 stored by
        // mistake would show in the text.
        EXPECT_FALSE(set_mqtt_value(sampler, "home/y", "5"));
        EXPECT_EQ(expand_text(*text, sampler), c.expanded) << c.text;
    }
    // Put back as it was: a zone that was unset is removed again instead of being set to an empty
    // text, which means something else to the C library.
    zone ? setenv("TZ", saved_zone.c_str(), 1) : unsetenv("TZ");
    tzset();
}

TEST(DashboardValues, AThemeReadAgainKeepsTheMessagesOfTopicsDeclaredAsBefore)
{
    // Both have the same two names, and only the topic behind moved differs, so keeping values by
    // name alone would be caught.
    ValueDeclarations before, after;
    before.mqtts = {{"kept", "home/a"}, {"moved", "home/b"}};
    after.mqtts = {{"kept", "home/a"}, {"moved", "home/c"}};
    const std::vector<std::string> names{"mqtt.kept", "mqtt.moved"};
    ValueSampler previous = make_value_sampler(before, names, {});
    set_mqtt_value(previous, "home/a", "21.5");
    set_mqtt_value(previous, "home/b", "on");
    ValueSampler next = make_value_sampler(after, names, {});
    // The new sampler comes first and is filled from the old one, as happens when a theme is read
    // again.
    keep_unchanged_values(next, previous);
    EXPECT_EQ(value_of(next, "mqtt.kept").number, 21.5);
    // The message came from home/b, while the name now stands for home/c, so it must not be shown
    // as if it had come from there.
    EXPECT_FALSE(value_of(next, "mqtt.moved").readable);
}

TEST(DashboardValueText, BadTemplatesSayWhatAndWhere)
{
    struct Case {
        const char* text;
        const char* error;  // the start of it
        std::size_t column;
    };
    // Columns count characters from 1 and point at the name, the format or the lone brace. In the
    // second case the é takes two bytes but counts as one character, so the name stands at 4 and
    // not at 5. The limit of 256 covers both a large width and many decimals.
    const Case cases[] = {
        {"CPU {cpu.precent}", "no value is called cpu.precent", 6},
        {"é {nope}", "no value is called nope", 4},  // counted in characters
        {"{cpu.percent:.0q}", "bad format .0q: ", 14},
        {"{cpu.percent:d}", "bad format d: ", 14},
        {"{cpu.percent:>999999}", "the format >999999 makes a number wider than 256", 14},
        {"{cpu.percent:.500f}", "the format .500f makes", 14},
        {"{cpu.percent:{}}", "bad format {: ", 14},
        {"CPU {cpu.percent", "a { with no } after it", 5},
        {"100 }", "a } with no { before it", 5},
        {"{}", "a value's name is missing", 2},
        {"{:.0f}", "a value's name is missing", 2},
    };
    for (const Case& c : cases) {
        std::string error;
        std::size_t column = 0;
        EXPECT_FALSE(parse_text_template(c.text, {}, error, column)) << c.text;
        // True when the message starts with the expected text; the part after "bad format .0q: "
        // is left open.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.text << ": " << error;
        EXPECT_EQ(column, c.column) << c.text;
    }
}

TEST(DashboardValueText, SizesRatesAndDurations)
{
    // One decimal is shown below ten of a unit and none from ten on, decided after rounding: 9.97
    // MiB becomes 10 MiB and not 10.0 MiB. Plain bytes have no decimal.
    EXPECT_EQ(format_size(0), "0 B");
    EXPECT_EQ(format_size(1023), "1023 B");
    EXPECT_EQ(format_size(1024), "1.0 KiB");
    EXPECT_EQ(format_size(10.2 * 1024 * 1024), "10 MiB");
    EXPECT_EQ(format_size(9.97 * 1024 * 1024), "10 MiB");  // 9.97 rounds to ten: no decimal
    EXPECT_EQ(format_size(2e15), "1.8 PiB");
    // Rates change unit at 1000 and not at 1024, so 1000 is already 1.0 kB/s.
    EXPECT_EQ(format_rate(999), "999 B/s");
    EXPECT_EQ(format_rate(1000), "1.0 kB/s");
    EXPECT_EQ(format_rate(15.4e6), "15 MB/s");
    // Durations are cut and not rounded, and show at most the two largest units: 93784.5 s are 1 d
    // 2 h, with the remaining 3 minutes dropped. A unit of zero stays when it is the second one,
    // as in 3 h 0 min.
    EXPECT_EQ(format_duration(5.9), "5 s");
    EXPECT_EQ(format_duration(65), "1 min 5 s");
    EXPECT_EQ(format_duration(3 * 3600), "3 h 0 min");
    EXPECT_EQ(format_duration(93784.5), "1 d 2 h");
    // A negative duration has no sensible text and is drawn like a missing value.
    EXPECT_EQ(format_duration(-1), "\u2013");
}

// One command with the field to take from its output and what should come of it.
struct CommandCase {
    const char* what;
    std::vector<std::string> argv;
    std::string json;
    Expected value;
    const char* said;  // what is said about it, after "panelshow: command.c cannot be read: "
};

TEST(DashboardValues, CommandsGiveTheirOutput)
{
    const std::string weather =
        R"({"main": {"temp": 3.5, "sky": "clear"}, "list": [{"dt": 7}], "none": null})";
    // The programs run directly, without a shell, unless sh is named. The doubled backslash leaves
    // it to printf to make the line break, and %s passes the JSON through unchanged. 100000 bytes
    // exceed the limit of 64 KiB, which matters only if the first line has not ended by then:
    // short lines still give their y.
    const CommandCase cases[] = {
        {"first line", {"printf", "21.5\\nsecond\\n"}, "", 21.5, ""},
        {"a text", {"printf", "on the way"}, "", std::string("on the way"), ""},
        {"a JSON number", {"printf", "%s", weather}, "main.temp", 3.5, ""},
        {"a JSON text", {"printf", "%s", weather}, "main.sky", std::string("clear"), ""},
        {"in an array", {"printf", "%s", weather}, "list.0.dt", 7.0, ""},
        {"no such field", {"printf", "%s", weather}, "main.wind", std::nullopt,
         "printf: its output has no field main.wind"},
        {"out of the array", {"printf", "%s", weather}, "list.1.dt", std::nullopt,
         "printf: its output has no field list.1.dt"},
        {"null", {"printf", "%s", weather}, "none", std::nullopt, "printf: its field none is null"},
        {"not JSON", {"printf", "{"}, "a", std::nullopt, "printf: its output is not JSON"},
        {"a failure", {"sh", "-c", "echo 5; exit 3"}, "", std::nullopt, "sh exited with status 3"},
        {"no such program", {"no-such-program-here"}, "", std::nullopt,
         "no-such-program-here cannot run: No such file or directory"},
        {"too much output", {"sh", "-c", "yes | head -c 100000"}, "", std::string("y"), ""},
        {"too much in one line", {"sh", "-c", "yes | tr -d '\\n' | head -c 100000"}, "",
         std::nullopt, "sh wrote more than 64 KiB"},
    };
    // Started clean: a descriptor of ours that is not close-on-exec does not reach it.
    const int stray = open("/dev/null", O_RDONLY);
    // The path is looked up inside the child, where self is the child and the number would exist
    // only if the descriptor had been inherited.
    const std::string fd = "/proc/self/fd/" + std::to_string(stray);
    const CommandCase clean{"descriptors", {"sh", "-c", "test -e " + fd + " && echo held || echo clean"},
                            "", std::string("clean"), ""};
    // The last case holds a descriptor number known only at run time, so it is added to a copy of
    // the table.
    std::vector<CommandCase> all(std::begin(cases), std::end(cases));
    all.push_back(clean);
    for (const CommandCase& c : all) {
        ValueDeclarations declarations;
        // In order: name, arguments, how often it runs, the JSON field and the timeout.
        declarations.commands = {{"c", c.argv, 1min, c.json, 10s}};
        ValueSampler sampler = make_value_sampler(declarations, {"command.c"}, {});
        // The sample starts the command, and finish_commands waits for its end. Both are given
        // start as the time, so neither the next run nor the timeout falls due.
        const std::string said = capture_stderr([&] {
            sample_values(sampler, start, wall);
            finish_commands(sampler, start);
        });
        const Value value = value_of(sampler, "command.c");
        if (std::holds_alternative<std::nullopt_t>(c.value)) {
            EXPECT_FALSE(value.readable) << c.what;
        } else if (const double* number = std::get_if<double>(&c.value)) {
            EXPECT_EQ(value.number, *number) << c.what;
        } else {
            EXPECT_EQ(value.text, std::get<std::string>(c.value)) << c.what;
        }
        // Exact in both directions: a command that works says nothing, and one that fails says one
        // line.
        EXPECT_EQ(said, *c.said ? "panelshow: command.c cannot be read: " + std::string(c.said) + "\n"
                                : std::string())
            << c.what;
    }
    close(stray);
}

TEST(DashboardValues, CommandsNeverRunTwiceAtOnceAndTimeOut)
{
    const std::string dir = scratch_dir("dashboard-command");
    const std::string log = dir + "/log", gate = dir + "/gate";
    // Opening a FIFO for reading blocks until someone opens it for writing, which holds the
    // command at its cat for as long as the test likes.
    ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
    ValueDeclarations declarations;
    // It waits on the gate, running until the test opens it, and logs its end: a second run
    // at once would end too when the gate opens.
    declarations.commands = {
        {"gated", {"sh", "-c", "cat " + gate + "; echo run >> " + log}, 1s, "", 1h},
        {"slow", {"sleep", "600"}, 1h, "", 5s}};
    ValueSampler sampler = make_value_sampler(declarations, {"command.gated", "command.slow"}, {});
    std::string said = capture_stderr([&] { sample_values(sampler, start, wall); });
    // The gated command would be due at 1 s, but it is still running, so that time does not count
    // and the nearest event is the timeout.
    EXPECT_EQ(next_value_deadline(sampler), start + 5s);  // the slow one's timeout
    values_ready(sampler, start + 2s);  // due again while it runs: not started twice
    // Both ways in which a run could be started are tried while the first is still waiting.
    sample_values(sampler, start + 3s, wall + 3s);
    {
        // Opening waits until cat has the other end open. The braces close the stream, and that
        // end of file is what lets cat finish.
        std::ofstream open_gate(gate);
        open_gate << "opened\n";
    }
    // Ended or not, a command keeps its descriptor until values_ready has read it, so both are
    // still listed.
    ASSERT_EQ(value_descriptors(sampler).size(), 2u);
    // The slow one is past its timeout at 5 s: killed, the gated one read.
    said += capture_stderr([&] {
        // The time given stays at 3 s, before the slow command's timeout, so the gated one can be
        // read to its end without the other being killed.
        while (value_descriptors(sampler).size() > 0 && !value_of(sampler, "command.gated").readable) {
            std::vector<pollfd> polled;
            for (int fd : value_descriptors(sampler)) {
                polled.push_back({fd, POLLIN, 0});
            }
            ASSERT_GT(poll(polled.data(), polled.size(), 10000), 0);
            values_ready(sampler, start + 3s);
        }
        // Now past the timeout of 5 s, though hardly any real time has gone by.
        values_ready(sampler, start + 6s);
    });
    // Two runs waiting at the gate would both have been released and logged, making two lines.
    EXPECT_EQ(read_text(log), "run\n");
    EXPECT_EQ(value_of(sampler, "command.gated").text, "opened");
    EXPECT_FALSE(value_of(sampler, "command.slow").readable);
    EXPECT_EQ(said, "panelshow: command.slow cannot be read: sleep took more than 5 s\n");
}

TEST(DashboardValues, FilesAreReadAtEachSample)
{
    const std::string dir = scratch_dir("dashboard-file");
    write_text(dir + "/door", "42.5\nmore\n");
    ValueDeclarations declarations;
    declarations.files = {{"door", dir + "/door"}, {"gone", dir + "/gone"}};
    ValueSampler sampler = make_value_sampler(declarations, {"file.door", "file.gone"}, {});
    std::string said = capture_stderr([&] { sample_values(sampler, start, wall); });
    EXPECT_EQ(value_of(sampler, "file.door").number, 42.5);
    // The control character has to be dropped from the text. The new file is a different one under
    // the old name, so a descriptor kept open on the old file would still give 42.5.
    write_text(dir + "/next", "open\x01\n");
    fs::rename(dir + "/next", dir + "/door");  // replaced, as editors and tools do
    said += capture_stderr([&] { sample_values(sampler, start + 1s, wall + 1s); });
    EXPECT_EQ(value_of(sampler, "file.door").text, "open");
    // A text has no number, and the 42.5 of the sample before must not linger.
    EXPECT_FALSE(value_of(sampler, "file.door").number);
    EXPECT_FALSE(value_of(sampler, "file.gone").readable);
    // Two samples without the file, one message.
    EXPECT_EQ(said, "panelshow: file.gone cannot be read: " + dir +
                        "/gone: No such file or directory\n");
}

}  // namespace
