/*
 * Samples figures of the system and keeps the latest of each under its name in a slot.
 * make_value_sampler works out from the wanted names which groups need sampling and finds their
 * files and devices once; sample_values then reads them again at every call. Rates and CPU
 * percentages come from the difference between two samples, so they have no value after the first
 * one. Samplers write through set_value or set_unreadable, value_of only looks slots up, and MQTT
 * messages enter the same slots between samples. A reason for a failure is stored with the slot
 * and said once until the value is readable again. Most samplers share one read buffer in the
 * state, so views into it last only until the next read.
 */
#include "dashboard/values.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dashboard/sampler_state.h"
#include "live/said.h"
#include "loaders/picture_metadata.h"

namespace {

// The longest text a file, a command or a message gives a value.
constexpr std::size_t longest_value_text = 256;
constexpr double bytes_a_sector = 512;  // diskstats counts in sectors of 512 bytes, whatever
                                        // the disk's own
constexpr double bytes_a_kib = 1024;

// The names of the values every system has, as the theme writes them.
constexpr std::array built_in_names{
    "time",          "cpu.percent",     "cpu.frequency",  "cpu.temperature", "memory.percent",
    "memory.used",   "memory.total",    "memory.available", "swap.percent",  "load.1",
    "load.5",        "load.15",         "uptime",         "disk.percent",    "disk.used",
    "disk.total",    "disk.read",       "disk.write",     "net.rx",          "net.tx",
    "battery.percent", "battery.status", "gpu.percent",   "gpu.temperature", "gpu.memory.percent",
};
constexpr std::array disk_fields{"percent", "used", "total", "read", "write"};
constexpr std::array net_fields{"rx", "tx"};

// The CPU's own sensor, chip by chip in the order they are preferred, with the labels that name
// the package or the die (none: the chip's first input).
struct CpuChip {
    // Compared with the contents of a hwmon directory's `name` file, because the number in
    // "hwmon3" can differ from one boot to the next.
    const char* name;
    // Tried in order, with null entries skipped. A null first entry marks a chip whose temp1_input
    // is taken without looking at labels.
    std::array<const char*, 2> labels;
};
constexpr std::array cpu_chips{
    CpuChip{"coretemp", {"Package id 0", nullptr}},
    CpuChip{"k10temp", {"Tdie", "Tctl"}},
    CpuChip{"zenpower", {"Tdie", "Tctl"}},
    CpuChip{"cpu_thermal", {nullptr, nullptr}},
    CpuChip{"acpitz", {nullptr, nullptr}},
};

// Every character must be a digit, not just the first, and an empty text fails. This is what tells
// the directory "cpu0" from "cpufreq" and "cpuidle" once the "cpu" is cut off.
bool starts_with_digits(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(),
                                        [](char c) { return c >= '0' && c <= '9'; });
}

// "NAME.FIELD" with NAME one of `declared`'s names and FIELD one of `fields`.
template <typename Declarations, typename Fields>
bool is_declared_field(const Declarations& declared, std::string_view rest, const Fields& fields)
{
    // Splits at the last dot, so a declared name may contain dots itself: "my.data.used" is the
    // field "used" of "my.data".
    const auto dot = rest.rfind('.');
    if (dot == std::string_view::npos) {
        return false;
    }
    const std::string_view name = rest.substr(0, dot), field = rest.substr(dot + 1);
    return std::any_of(declared.begin(), declared.end(),
                       [&](const auto& d) { return d.name == name; }) &&
           std::any_of(fields.begin(), fields.end(),
                       [&](const char* f) { return field == f; });
}

template <typename Declarations>
bool is_declared(const Declarations& declared, std::string_view name)
{
    return std::any_of(declared.begin(), declared.end(),
                       [&](const auto& d) { return d.name == name; });
}

// Writes `rest` only when the prefix matches, so one variable can serve a row of tests. A text
// shorter than the prefix simply fails to match.
bool has_prefix(std::string_view text, std::string_view prefix, std::string_view& rest)
{
    if (text.substr(0, prefix.size()) != prefix) {
        return false;
    }
    rest = text.substr(prefix.size());
    return true;
}

std::string trimmed(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    // A first character that is not blank exists at this point, so the search from the end finds
    // one too and the length is at least 1.
    return std::string(text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1));
}

// The whole of a small file, read again from its start on a descriptor kept open; false when
// it cannot be opened or read.
bool read_kept(KeptFile& kept, std::string& into)
{
    // The file is opened at the first read, not when the KeptFile is made. If that fails, `into`
    // still holds what an earlier read left there, so callers must look at the result before the
    // text.
    if (kept.file.fd < 0) {
        kept.file.reset(open(kept.path.c_str(), O_RDONLY | O_CLOEXEC));
        if (kept.file.fd < 0) {
            return false;
        }
    }
    into.clear();
    std::size_t have = 0;
    for (;;) {
        // Keeps at least 4096 bytes free for each read. The size of a /proc file is not known
        // beforehand, so the buffer grows until a read returns nothing.
        if (into.size() - have < 4096) {
            into.resize(have + 8192);
        }
        // pread takes its offset from `have` and leaves the descriptor's own position alone. The
        // next sample therefore begins at byte 0 again, which makes the kernel produce /proc and
        // sysfs contents anew, without reopening the file.
        const ssize_t got = pread(kept.file.fd, into.data() + have, into.size() - have,
                                  static_cast<off_t>(have));
        if (got < 0) {
            into.clear();
            kept.file.reset();  // opened again next time: a device may have gone and come back
            return false;
        }
        if (got == 0) {
            break;
        }
        have += static_cast<std::size_t>(got);
    }
    // Cuts off the spare room, so parsers do not see the zero bytes that resize put there.
    into.resize(have);
    return true;
}

// Only notes the path; read_kept opens it when the contents are first asked for. Making one for a
// file that does not exist is therefore no error.
KeptFile kept(std::string path)
{
    return KeptFile{std::move(path), {}};
}

bool exists(const std::string& path)
{
    return access(path.c_str(), F_OK) == 0;
}

// The first line of a small file (sysfs attributes are one line), trimmed.
std::optional<std::string> first_line_of(const std::string& path)
{
    // Nothing means the file could not be read, whereas an empty file gives an empty text. Callers
    // compare the result directly with a name or label, and nothing is equal to no text.
    KeptFile file = kept(path);
    std::string text;
    if (!read_kept(file, text)) {
        return std::nullopt;
    }
    return trimmed(std::string_view(text).substr(0, text.find('\n')));
}

// A directory that cannot be opened gives an empty list, so callers simply find no device. Sorting
// by length before spelling puts numbered entries in the order of their numbers, which makes "the
// first match" in the callers the lowest number.
std::vector<std::string> directory_entries(const std::string& path, std::string_view prefix)
{
    std::vector<std::string> names;
    if (DIR* dir = opendir(path.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            const std::string_view name = entry->d_name;
            if (name.substr(0, prefix.size()) == prefix && name != "." && name != "..") {
                names.emplace_back(name);
            }
        }
        closedir(dir);
    }
    // hwmon10 after hwmon9
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    return names;
}

// Accepts the text only if all of it is a number, so "12abc" fails, though `number` may have been
// written by then. Leading blanks and a plus sign fail too, hence the trimming in the callers.
// from_chars ignores the locale, so the decimal separator is a dot everywhere.
template <typename Number>
bool parse_number(std::string_view text, Number& number)
{
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    return error == std::errc() && end == text.data() + text.size();
}

// The whitespace-separated words of a line, into `words` (which keeps its capacity).
void split_words(std::string_view line, std::vector<std::string_view>& words)
{
    // The words are views into `line`, not copies. They are good only while the buffer behind it
    // is unchanged, so callers parse them before reading another file into that buffer.
    words.clear();
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) {
            ++at;
        }
        const std::size_t start = at;
        while (at < line.size() && line[at] != ' ' && line[at] != '\t') {
            ++at;
        }
        if (at > start) {
            words.push_back(line.substr(start, at - start));
        }
    }
}

template <typename Each>
void for_each_line(std::string_view text, Each each)
{
    // A newline at the end does not produce an extra empty line: "a\nb\n" calls `each` with "a"
    // and "b". Empty lines in between are passed on.
    while (!text.empty()) {
        const auto end = text.find('\n');
        each(text.substr(0, end));
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
}

// The text is left empty on purpose: the plain format shows a value's text when it has one and
// writes the number itself otherwise.
Value number_value(double number)
{
    return Value{true, number, {}};
}

// Where a hwmon chip's inputs are: the chip's directories by name.
std::vector<std::string> hwmon_chips(const ValueRoots& roots, std::string_view name)
{
    // Several chips may carry the same name, for example one per socket or per disk, so all of
    // them are returned, lowest hwmon number first.
    std::vector<std::string> found;
    const std::string hwmon = roots.sys + "/class/hwmon/";
    for (const std::string& entry : directory_entries(hwmon, "hwmon")) {
        if (first_line_of(hwmon + entry + "/name") == name) {
            found.push_back(hwmon + entry + "/");
        }
    }
    return found;
}

// The input of `chip` whose label is `label`, or whose channel is ("temp3"), and what its
// number is multiplied by for its unit (°C, V, A, W, J, rpm, %).
std::optional<std::string> hwmon_input(const std::string& chip, std::string_view label,
                                       double& scale)
{
    std::string channel;
    for (const std::string& entry : directory_entries(chip, "")) {
        const auto suffix = entry.rfind("_label");
        // "_label" has to be the end of the entry's name, not just part of it. In "temp1_label" it
        // starts at 5, and 5 + 6 is the whole length of 11, which leaves "temp1" as the channel.
        if (suffix != std::string::npos && suffix + 6 == entry.size() &&
            first_line_of(chip + entry) == label) {
            channel = entry.substr(0, suffix);
            break;
        }
    }
    // No label matched, so the wanted label is tried as a channel name. Labels come first: a chip
    // that labels some input "temp3" is taken at its word before its third channel is.
    if (channel.empty() && exists(chip + std::string(label) + "_input")) {
        channel = label;
    }
    if (channel.empty()) {
        return std::nullopt;
    }
    const std::string_view kind = std::string_view(channel).substr(0, channel.find_first_of("0123456789"));
    // hwmon writes integers in small units: thousandths for temperature, voltage and current,
    // millionths for power and energy, and plain counts for fans. A temp1_input of 45500 times
    // 1e-3 is 45.5 °C.
    scale = kind == "fan" || kind == "pwm" ? 1 : kind == "power" || kind == "energy" ? 1e-6 : 1e-3;
    return chip + channel + "_input";
}

// Goes through the chips by preference and stops at the first usable input, so a generic ACPI
// sensor is used only when no chip listed before it gives one. The outcome is either an input or a
// reason, which sample_cpu_temperature repeats at each sample.
void find_cpu_temperature(SamplerState& state)
{
    for (const CpuChip& chip : cpu_chips) {
        for (const std::string& directory : hwmon_chips(state.roots, chip.name)) {
            // hwmon_input fills this in, but it is not stored: the labels in the table belong to
            // temperatures, and sample_cpu_temperature applies the factor 1e-3 itself.
            double scale = 1;
            for (const char* label : chip.labels) {
                if (label == nullptr) {
                    continue;
                }
                if (auto input = hwmon_input(directory, label, scale)) {
                    state.cpu_temperature_input = kept(*input);
                    return;
                }
            }
            // Reached only when none of the labels matched. A chip that has labels in the table
            // but not on this system is passed over instead of guessing at its first input.
            if (chip.labels[0] == nullptr && exists(directory + "temp1_input")) {
                state.cpu_temperature_input = kept(directory + "temp1_input");
                return;
            }
        }
    }
    state.cpu_temperature_missing = "no CPU sensor in " + state.roots.sys + "/class/hwmon";
}

// The text "8:17" is the key that joins three sources: the disks found in sysfs, the devices of
// declared mounts and the lines of diskstats. All three must write it the same way or their
// counters will not be found.
std::string device_id(unsigned major_number, unsigned minor_number)
{
    return std::to_string(major_number) + ":" + std::to_string(minor_number);
}

// `path` as the host has it, under `roots.root`.
std::string under_root(const ValueRoots& roots, const std::string& path)
{
    if (roots.root == "/") {
        return path;
    }
    // With a root of "/proc/1/root", "/data" becomes "/proc/1/root/data" and "/" becomes the root
    // itself, without a slash at its end. The path must not be empty, as its first character is
    // read.
    return path == "/" ? roots.root : roots.root + (path.front() == '/' ? "" : "/") + path;
}

// A mount point of mountinfo as it is: its spaces, tabs, newlines and backslashes are written
// as octal escapes ("\040").
std::string unescaped_mount(std::string_view text)
{
    std::string mount;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Needs three octal digits after the backslash; anything else is copied as it stands.
        // "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a space.
        if (text[i] == '\\' && i + 3 < text.size() &&
            std::all_of(text.begin() + i + 1, text.begin() + i + 4,
                        [](char c) { return c >= '0' && c <= '7'; })) {
            mount.push_back(static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                                              (text[i + 3] - '0')));
            // Skips the three digits; the loop's own step moves past the backslash.
            i += 3;
        } else {
            mount.push_back(text[i]);
        }
    }
    return mount;
}

// The device ("8:17") of the mount `path` is on, by the mount table at `mounts`: the longest
// mount point that holds it, the last mounted of those on the same point. Empty when none does.
std::string device_by_mounts(const std::string& mounts, const std::string& path)
{
    KeptFile table = kept(mounts);
    std::string text;
    if (!read_kept(table, text)) {
        return {};
    }
    std::string device;
    std::size_t longest = 0;
    std::vector<std::string_view> words;
    for_each_line(text, [&](std::string_view line) {
        split_words(line, words);
        // In mountinfo the third word is the device as "major:minor" and the fifth the mount
        // point, so a shorter line has nothing to use.
        if (words.size() < 5) {
            return;
        }
        const std::string mount = unescaped_mount(words[4]);
        // The character after the mount point must be a slash, or "/data" would claim "/database".
        // The root is tested apart because it ends in a slash already and holds every absolute
        // path.
        const bool holds = mount == "/" || path == mount ||
                           (path.rfind(mount, 0) == 0 && path.size() > mount.size() &&
                            path[mount.size()] == '/');
        // Equal length replaces the earlier find, because a later line for the same point is
        // mounted over the earlier one. For "/data/x" with "/" and "/data" mounted, "/data" wins
        // with length 5 against 1.
        if (holds && mount.size() >= longest) {
            longest = mount.size();
            device = std::string(words[2]);
        }
    });
    return device;
}

// The device a declared mount's reads and writes are counted by in diskstats.
std::string declared_device(const ValueRoots& roots, const std::string& mount)
{
    // A mount table is set when the host's /proc is given by the environment. The mount is then
    // looked up by its path on the host; otherwise stat tells the device directly. Both ways give
    // an empty text on failure, which sample_disk_io reports.
    if (!roots.mounts.empty()) {
        return device_by_mounts(roots.mounts, mount);
    }
    struct stat status {};
    return stat(under_root(roots, mount).c_str(), &status) == 0 ? device_id(major(status.st_dev), minor(status.st_dev))
                                             : std::string();
}

// Disks with a device behind them, not partitions nor loop, RAM, zram, device-mapper or RAID
// devices made of other disks (counting those would count the same bytes twice).
void find_whole_disks(SamplerState& state)
{
    const std::string block = state.roots.sys + "/block/";
    for (const std::string& disk : directory_entries(block, "")) {
        const auto dev = first_line_of(block + disk + "/dev");
        unsigned major_number = 0, minor_number = 0;
        // The `device` link is what sets a real disk apart from the virtual ones listed beside it.
        // An entry whose `dev` does not read as two numbers is left out as well, since it could
        // not be matched with diskstats.
        if (!exists(block + disk + "/device") || !dev ||
            std::sscanf(dev->c_str(), "%u:%u", &major_number, &minor_number) != 2) {
            continue;
        }
        state.whole_disks.push_back(device_id(major_number, minor_number));
    }
}

void find_battery(SamplerState& state)
{
    const std::string supplies = state.roots.sys + "/class/power_supply/";
    // Takes the first battery that reports a capacity, so BAT0 goes before BAT1 and further
    // batteries are not added up. Capacity and status are set together, which lets sample_battery
    // test the capacity alone before it uses both.
    for (const std::string& battery : directory_entries(supplies, "BAT")) {
        if (exists(supplies + battery + "/capacity")) {
            state.battery_capacity = kept(supplies + battery + "/capacity");
            state.battery_status = kept(supplies + battery + "/status");
            return;
        }
    }
}

// Written as sysfs writes PCI vendor ids, in lower case with the "0x", since they are compared as
// text.
constexpr std::string_view amd_vendor = "0x1002";
constexpr std::string_view nvidia_vendor = "0x10de";

// Settles on one GPU, the first card in number order that can be sampled. One vendor's figures are
// read from sysfs files prepared here; for the other only the power state is kept and NVML
// supplies the rest.
void find_gpu(SamplerState& state)
{
    const std::string drm = state.roots.sys + "/class/drm/";
    for (const std::string& card : directory_entries(drm, "card")) {
        if (card.find('-') != std::string::npos) {
            continue;  // a connector: card0-DP-1
        }
        const std::string device = drm + card + "/device/";
        const auto vendor = first_line_of(device + "vendor");
        SamplerState::Gpu gpu;
        gpu.power_state = kept(device + "power_state");
        // A card of this vendor without gpu_busy_percent falls to the test below and is passed
        // over like one of an unknown vendor.
        if (vendor == amd_vendor && exists(device + "gpu_busy_percent")) {
            gpu.amd = true;
            gpu.busy = kept(device + "gpu_busy_percent");
            gpu.vram_used = kept(device + "mem_info_vram_used");
            gpu.vram_total = kept(device + "mem_info_vram_total");
            // Loops only to take the first hwmon directory. Without one the temperature's path
            // stays empty, which sample_gpu checks before reading it.
            for (const std::string& hwmon : directory_entries(device + "hwmon/", "hwmon")) {
                gpu.temperature = kept(device + "hwmon/" + hwmon + "/temp1_input");
                break;
            }
        } else if (vendor != nvidia_vendor) {
            continue;
        }
        state.gpu_device = std::move(gpu);
        return;
    }
}

}  // namespace

// NVIDIA's management library, opened with dlopen: it is not a package of the distribution,
// and most systems have no NVIDIA GPU. Its few functions are declared here as its header has
// them.
struct SamplerState::Nvml {
    using Device = struct nvml_device*;
    // The library writes straight into this struct and the next, so the order and types of their
    // fields must stay as they are. The `memory` here is how busy the memory is, not how full; the
    // percentage shown comes from the other struct.
    struct Utilization {
        unsigned gpu, memory;
    };
    struct Memory {
        unsigned long long total, free, used;
    };
    static constexpr int success = 0;
    static constexpr int temperature_gpu = 0;

    void* library = nullptr;
    // Doubles as a mark that the library was started: it is set back to null wherever nvmlInit did
    // not succeed, and the destructor calls it only when it is set.
    int (*shutdown)() = nullptr;
    int (*utilization)(Device, Utilization*) = nullptr;
    int (*temperature)(Device, int, unsigned*) = nullptr;
    int (*memory)(Device, Memory*) = nullptr;
    // Null means that NVML cannot be used, and `failure` then says why. sample_gpu needs to test
    // nothing else before it calls the functions.
    Device device = nullptr;
    std::string failure;

    // Loads, looks up, starts and picks the GPU in that order, and leaves a reason at the first
    // step that fails. It does not throw for these failures, so a system without the library just
    // has unreadable GPU values.
    Nvml()
    {
        // RTLD_NOW resolves the library's own needs at once, so a library that cannot work fails
        // here and not at its first call. RTLD_LOCAL keeps its symbols out of the lookups of other
        // libraries.
        library = dlopen("libnvidia-ml.so.1", RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            failure = "libnvidia-ml.so.1 cannot be loaded";
            return;
        }
        const auto symbol = [&](const char* name) { return dlsym(library, name); };
        auto init = reinterpret_cast<int (*)()>(symbol("nvmlInit_v2"));
        auto handle = reinterpret_cast<int (*)(unsigned, Device*)>(
            symbol("nvmlDeviceGetHandleByIndex_v2"));
        shutdown = reinterpret_cast<int (*)()>(symbol("nvmlShutdown"));
        utilization = reinterpret_cast<int (*)(Device, Utilization*)>(
            symbol("nvmlDeviceGetUtilizationRates"));
        temperature = reinterpret_cast<int (*)(Device, int, unsigned*)>(
            symbol("nvmlDeviceGetTemperature"));
        memory = reinterpret_cast<int (*)(Device, Memory*)>(symbol("nvmlDeviceGetMemoryInfo"));
        // dlsym returns null for a missing symbol, so one test covers all six before the first of
        // them is called.
        if (!init || !handle || !shutdown || !utilization || !temperature || !memory) {
            failure = "libnvidia-ml.so.1 lacks the functions needed";
            shutdown = nullptr;
            return;
        }
        if (init() != success) {
            failure = "NVML cannot start";
            shutdown = nullptr;
            return;
        }
        // Asks for index 0, the first GPU NVML lists. When this fails the library is already
        // running, so `shutdown` stays set and the destructor still stops it.
        if (handle(0, &device) != success) {
            failure = "NVML finds no GPU";
            device = nullptr;
        }
    }
    ~Nvml()
    {
        // Must come before dlclose, which may unmap the code that `shutdown` points to.
        if (shutdown) {
            shutdown();
        }
        if (library) {
            dlclose(library);
        }
    }
    // A copy would hold the same handle and stop and close the library a second time.
    Nvml(const Nvml&) = delete;
    Nvml& operator=(const Nvml&) = delete;
};

namespace {

void sample_cpu(SamplerState& state, double seconds)
{
    if (!read_kept(state.stat, state.buffer)) {
        set_unreadable(state, "cpu.percent", state.stat.path + " cannot be read");
        return;
    }
    // Pairs of busy and total ticks since boot. The first is the sum over all cores, from the line
    // "cpu"; the cores follow it in the order of the file.
    std::vector<std::pair<unsigned long long, unsigned long long>> counts;
    std::vector<std::string_view> words;
    for_each_line(state.buffer, [&](std::string_view line) {
        if (line.substr(0, 3) != "cpu") {
            return;
        }
        split_words(line, words);
        // user nice system idle iowait irq softirq steal; guest time is in user's already
        unsigned long long busy = 0, total = 0;
        // Starts at 1 to skip the line's name and ends at 8, steal, so that guest time is not
        // added twice. On kernels that write fewer columns the loop ends sooner.
        for (std::size_t i = 1; i < words.size() && i <= 8; ++i) {
            unsigned long long count = 0;
            parse_number(words[i], count);
            total += count;
            // Columns 4 and 5 are idle and iowait. They count towards the total but not as work.
            if (i != 4 && i != 5) {
                busy += count;
            }
        }
        counts.emplace_back(busy, total);
    });
    if (counts.empty()) {
        set_unreadable(state, "cpu.percent", state.stat.path + " has no cpu line");
        return;
    }
    // A percentage needs two samples with time between them and the same number of lines. When a
    // core appears or goes, the entries no longer match, so one sample passes without values.
    const bool have_previous = state.counted_at && seconds > 0 &&
                               state.cpu_busy_total.size() == counts.size();
    for (std::size_t i = 0; i < counts.size(); ++i) {
        const std::string name = i == 0 ? "cpu.percent" : "cpu." + std::to_string(i - 1) + ".percent";
        if (!have_previous) {
            // An empty value without a reason: it is drawn as a dash, but say_unreadable keeps
            // quiet about it, since waiting for a second sample is no fault.
            set_value(state, name, Value{});
            continue;
        }
        const auto [busy_before, total_before] = state.cpu_busy_total[i];
        const auto [busy, total] = counts[i];
        // The counters are unsigned, so a difference is taken only when it is positive; iowait can
        // go back a little, and the subtraction would wrap to a huge number. From busy 100 and
        // total 1000 to 130 and 1100 gives 30 of 100 ticks, 30 %.
        const double ticks = total > total_before ? double(total - total_before) : 0;
        const double busy_ticks = busy > busy_before ? double(busy - busy_before) : 0;
        // With no ticks in between the result is 0 rather than a division by zero. The cap covers
        // a total that grew less than the busy part because idle or iowait went back.
        set_value(state, name, number_value(ticks > 0 ? std::min(100.0, 100 * busy_ticks / ticks) : 0));
    }
    if (have_previous) {
        // A core the theme names that this system lacks
        for (const std::string& name : state.names) {
            std::size_t core = 0;
            // `counts` holds the sum and then the cores, so with four cores it has five entries:
            // core 3 passes, as 3 + 1 is below 5, and core 4 is missing. Names are accepted for
            // any core number when the theme is read, so this is where a wrong one is noticed.
            if (name.rfind("cpu.", 0) == 0 && name != "cpu.percent" &&
                std::sscanf(name.c_str(), "cpu.%zu.percent", &core) == 1 && core + 1 >= counts.size()) {
                set_unreadable(state, name, "no cpu" + std::to_string(core) + " in " + state.stat.path);
            }
        }
    }
    state.cpu_busy_total = std::move(counts);
}

void sample_cpu_frequency(SamplerState& state)
{
    double sum = 0;
    int count = 0;
    // Averages the cores that can be read, in MHz; cpufreq writes kHz, hence the division by 1000.
    // A core that fails is left out of both the sum and the count, so it does not pull the average
    // down.
    for (KeptFile& file : state.frequencies) {
        double khz = 0;
        if (read_kept(file, state.buffer) && parse_number(trimmed(state.buffer), khz)) {
            sum += khz / 1000;
            ++count;
        }
    }
    // Falls back on /proc/cpuinfo only if no core gave a number through cpufreq, so the two
    // sources are never mixed in one average.
    if (count == 0 && read_kept(state.cpuinfo, state.buffer)) {
        for_each_line(state.buffer, [&](std::string_view line) {
            double mhz = 0;
            const auto colon = line.find(':');
            if (line.substr(0, 7) == "cpu MHz" && colon != std::string_view::npos &&
                parse_number(trimmed(line.substr(colon + 1)), mhz)) {
                sum += mhz;
                ++count;
            }
        });
    }
    if (count == 0) {
        set_unreadable(state, "cpu.frequency", "no CPU frequency in " + state.roots.sys +
                                                   "/devices/system/cpu nor in " +
                                                   state.cpuinfo.path);
        return;
    }
    set_value(state, "cpu.frequency", number_value(sum / count));
}

// A hwmon input's number in its unit; false when it cannot be read.
bool read_sensor(SamplerState& state, KeptFile& input, double scale, double& number)
{
    // hwmon inputs are whole numbers, so the raw value is parsed as an integer and scaled
    // afterwards. The read goes through the shared buffer and overwrites what the caller had in
    // it.
    long long raw = 0;
    if (!read_kept(input, state.buffer) || !parse_number(trimmed(state.buffer), raw)) {
        return false;
    }
    number = double(raw) * scale;
    return true;
}

void sample_cpu_temperature(SamplerState& state)
{
    double celsius = 0;
    if (!state.cpu_temperature_input) {
        set_unreadable(state, "cpu.temperature", state.cpu_temperature_missing);
    } else if (!read_sensor(state, *state.cpu_temperature_input, 1e-3, celsius)) {
        set_unreadable(state, "cpu.temperature",
                       state.cpu_temperature_input->path + " cannot be read");
    } else {
        set_value(state, "cpu.temperature", number_value(celsius));
    }
}

void sample_memory(SamplerState& state)
{
    constexpr std::array memory_names{"memory.percent", "memory.used", "memory.total",
                                      "memory.available", "swap.percent"};
    // Optional, so that a line that is missing can be told from one that says 0: a SwapTotal of 0
    // is a system without swap, not an error.
    std::optional<double> total, available, swap_total, swap_free;
    if (read_kept(state.meminfo, state.buffer)) {
        for_each_line(state.buffer, [&](std::string_view line) {
            const auto colon = line.find(':');
            if (colon == std::string_view::npos) {
                return;
            }
            const std::string_view key = line.substr(0, colon);
            std::string_view number = line.substr(colon + 1);
            // Cuts the unit off; a line without one keeps its whole text. "MemTotal:  16384 kB"
            // leaves 16384, which times 1024 is 16777216 bytes.
            number = number.substr(0, number.find(" kB"));
            unsigned long long kib = 0;
            if (!parse_number(trimmed(number), kib)) {
                return;
            }
            const double bytes = double(kib) * bytes_a_kib;
            if (key == "MemTotal") total = bytes;
            else if (key == "MemAvailable") available = bytes;
            else if (key == "SwapTotal") swap_total = bytes;
            else if (key == "SwapFree") swap_free = bytes;
        });
    }
    // All five names become unreadable together, swap included, because they come from one file.
    // The test for zero also protects the division below.
    if (!total || !available || *total <= 0) {
        for (const char* name : memory_names) {
            set_unreadable(state, name, "no MemTotal and MemAvailable in " + state.meminfo.path);
        }
        return;
    }
    set_value(state, "memory.total", number_value(*total));
    set_value(state, "memory.available", number_value(*available));
    // Used is what is not available, not what is not free, so cache the kernel can give back does
    // not count as used. With 16 GiB in total and 12 available, 4 are used, 25 %.
    set_value(state, "memory.used", number_value(*total - *available));
    set_value(state, "memory.percent", number_value(100 * (*total - *available) / *total));
    if (!swap_total || !swap_free) {
        set_unreadable(state, "swap.percent", "no SwapTotal and SwapFree in " + state.meminfo.path);
    } else {
        // Without swap the share is 0 %, which avoids dividing by zero and still shows a value.
        set_value(state, "swap.percent",
                  number_value(*swap_total > 0 ? 100 * (*swap_total - *swap_free) / *swap_total : 0));
    }
}

void sample_load(SamplerState& state)
{
    constexpr std::array load_names{"load.1", "load.5", "load.15"};
    std::vector<std::string_view> words;
    if (read_kept(state.loadavg, state.buffer)) {
        split_words(std::string_view(state.buffer).substr(0, state.buffer.find('\n')), words);
    }
    std::array<double, 3> loads{};
    // The three loads stand or fall together: one word that does not parse stops the loop and
    // makes all of them unreadable, so no stale or half-read set is shown.
    bool good = words.size() >= 3;
    for (std::size_t i = 0; good && i < 3; ++i) {
        good = parse_number(words[i], loads[i]);
    }
    for (std::size_t i = 0; i < 3; ++i) {
        if (good) {
            set_value(state, load_names[i], number_value(loads[i]));
        } else {
            set_unreadable(state, load_names[i], state.loadavg.path + " cannot be read");
        }
    }
}

void sample_uptime(SamplerState& state)
{
    std::vector<std::string_view> words;
    double seconds = 0;
    if (read_kept(state.uptime_file, state.buffer)) {
        split_words(std::string_view(state.buffer).substr(0, state.buffer.find('\n')), words);
    }
    // The file holds two numbers, the seconds since boot and the idle time summed over the cores.
    // Only the first is used.
    if (words.empty() || !parse_number(words[0], seconds)) {
        set_unreadable(state, "uptime", state.uptime_file.path + " cannot be read");
        return;
    }
    set_value(state, "uptime", number_value(seconds));
}

// A file system's space, as df counts it: the blocks kept for root are neither used nor free.
void sample_space(SamplerState& state, const std::string& prefix, const std::string& path)
{
    struct statvfs space {};
    int status = statvfs(path.c_str(), &space);
#ifdef PANELSHOW_TEST_HOOKS
    // "BLOCK_SIZE BLOCKS FREE AVAILABLE" in place of every file system's own figures, so that a
    // picture drawn from a recorded tree does not show this machine's disk.
    if (const char* figures = std::getenv("PANELSHOW_TEST_DISK_SPACE")) {
        status = std::sscanf(figures, "%lu %lu %lu %lu", &space.f_frsize, &space.f_blocks,
                             &space.f_bfree, &space.f_bavail) == 4
                     ? 0
                     : -1;
    }
#endif
    // File systems such as /proc report zero blocks. They have no space to show and are treated
    // like a failed call.
    if (status != 0 || space.f_blocks == 0) {
        std::string reason = "no file system space at " + path + ": " + std::strerror(errno);
        // With HOST_PROC set, the root lies below the host's first process by default, and
        // reaching into it can be refused. The hint names the variable that points elsewhere.
        if (path.rfind(state.roots.proc + "/1/root", 0) == 0) {
            reason += " (HOST_ROOT names where the host's root is)";
        }
        for (const char* field : {"percent", "used", "total"}) {
            set_unreadable(state, prefix + field, reason);
        }
        return;
    }
    const double block = double(space.f_frsize);
    const double used = double(space.f_blocks - space.f_bfree) * block;
    // The percentage is taken of what ordinary users can fill, not of the whole. With 1000 blocks,
    // 300 free and 250 of them available, 700 are used of 950 usable, which is 73.7 %, while the
    // total still says 1000.
    const double usable = used + double(space.f_bavail) * block;
    set_value(state, prefix + "total", number_value(double(space.f_blocks) * block));
    set_value(state, prefix + "used", number_value(used));
    set_value(state, prefix + "percent", number_value(usable > 0 ? 100 * used / usable : 0));
}

// Bytes a second of counters now and before, by key; keys new or gone (a disk plugged in, an
// interface brought up) and counters that went back (reset) count nothing this time.
using Counters = std::map<std::string, std::pair<unsigned long long, unsigned long long>, std::less<>>;
std::pair<double, double> rates(const Counters& before, const Counters& now, double seconds,
                                double unit, const std::vector<std::string>* only)
{
    // Sums over the keys in `only`, or over all of them when it is null. `seconds` must be above
    // zero, which set_rates sees to. With unit 512, a counter that goes from 1000 to 3000 sectors
    // in 2 seconds gives 2000 * 512 / 2 = 512000 bytes a second.
    double first = 0, second = 0;
    for (const auto& [key, counts] : now) {
        if (only && std::find(only->begin(), only->end(), key) == only->end()) {
            continue;
        }
        const auto previous = before.find(key);
        if (previous == before.end()) {
            continue;
        }
        // The two counters of a pair are judged separately, so one that was reset does not discard
        // the other. Without the test the unsigned difference would wrap to an enormous rate.
        if (counts.first >= previous->second.first) {
            first += double(counts.first - previous->second.first);
        }
        if (counts.second >= previous->second.second) {
            second += double(counts.second - previous->second.second);
        }
    }
    return {first * unit / seconds, second * unit / seconds};
}

void set_rates(SamplerState& state, const std::string& first_name, const std::string& second_name,
               const Counters& before, const Counters& now, double seconds,
               double unit, const std::vector<std::string>* only)
{
    // At the first sample there is nothing to compare with. Both values are left empty without a
    // reason, so the dash appears and no problem is said.
    if (seconds <= 0) {
        set_value(state, first_name, Value{});
        set_value(state, second_name, Value{});
        return;
    }
    const auto [first, second] = rates(before, now, seconds, unit, only);
    set_value(state, first_name, number_value(first));
    set_value(state, second_name, number_value(second));
}

void sample_disk_io(SamplerState& state, double seconds)
{
    Counters sectors;
    std::vector<std::string_view> words;
    const bool read = read_kept(state.diskstats, state.buffer);
    if (read) {
        for_each_line(state.buffer, [&](std::string_view line) {
            split_words(line, words);
            unsigned major_number = 0, minor_number = 0;
            unsigned long long sectors_read = 0, sectors_written = 0;
            // Words 0 and 1 are the device's numbers, word 5 the sectors read and word 9 the
            // sectors written since boot. Partitions have lines of their own and are stored too,
            // because a declared mount is usually on one.
            if (words.size() >= 10 && parse_number(words[0], major_number) &&
                parse_number(words[1], minor_number) && parse_number(words[5], sectors_read) &&
                parse_number(words[9], sectors_written)) {
                sectors[device_id(major_number, minor_number)] = {sectors_read, sectors_written};
            }
        });
    }
    // Sets one pair of values from the devices in `only`. The plain "disk." pair adds up the whole
    // disks, and a declared disk passes just its own device.
    const auto set = [&](const std::string& prefix, const std::vector<std::string>& only) {
        if (!read) {
            set_unreadable(state, prefix + "read", state.diskstats.path + " cannot be read");
            set_unreadable(state, prefix + "write", state.diskstats.path + " cannot be read");
        } else {
            set_rates(state, prefix + "read", prefix + "write", state.disk_sectors, sectors,
                      seconds, bytes_a_sector, &only);
        }
    };
    set("disk.", state.whole_disks);
    for (std::size_t i = 0; i < state.declarations.disks.size(); ++i) {
        const std::string prefix = "disk." + state.declarations.disks[i].name + ".";
        // make_value_sampler adds one entry per declared disk in the same order, an empty one when
        // no device was found, so the index fits both lists. That list is filled only when disk
        // I/O is wanted, which is also the only case in which this function runs.
        if (state.declared_disk_ids[i].empty()) {
            set_unreadable(state, prefix + "read",
                           state.declarations.disks[i].mount + " is on no device of diskstats");
            set_unreadable(state, prefix + "write",
                           state.declarations.disks[i].mount + " is on no device of diskstats");
        } else {
            set(prefix, {state.declared_disk_ids[i]});
        }
    }
    // Replaces the old counters only here, since all the calls of `set` above compare the new ones
    // with them.
    if (read) {
        state.disk_sectors = std::move(sectors);
    }
}

void sample_net(SamplerState& state, double seconds)
{
    Counters bytes;
    std::vector<std::string_view> words;
    const bool read = read_kept(state.net_dev, state.buffer);
    if (read) {
        for_each_line(state.buffer, [&](std::string_view line) {
            const auto colon = line.find(':');
            if (colon == std::string_view::npos) {
                return;  // the two heading lines
            }
            split_words(line.substr(colon + 1), words);
            unsigned long long received = 0, sent = 0;
            // After the colon, word 0 is the bytes received and word 8 the bytes sent. The name
            // before the colon is padded with blanks in the file, hence the trimming.
            if (words.size() >= 9 && parse_number(words[0], received) &&
                parse_number(words[8], sent)) {
                bytes[trimmed(line.substr(0, colon))] = {received, sent};
            }
        });
    }
    // Loopback traffic never leaves the machine and would appear both as received and as sent. It
    // is left out of the sum only; a declaration that names "lo" still gets its figures.
    std::vector<std::string> all_but_loopback;
    for (const auto& [interface, counts] : bytes) {
        if (interface != "lo") {
            all_but_loopback.push_back(interface);
        }
    }
    const auto set = [&](const std::string& prefix, const std::vector<std::string>& only) {
        if (!read) {
            set_unreadable(state, prefix + "rx", state.net_dev.path + " cannot be read");
            set_unreadable(state, prefix + "tx", state.net_dev.path + " cannot be read");
        } else if (only.size() == 1 && !bytes.count(only[0])) {
            set_unreadable(state, prefix + "rx", "no interface " + only[0] + " in " + state.net_dev.path);
            set_unreadable(state, prefix + "tx", "no interface " + only[0] + " in " + state.net_dev.path);
        } else {
            set_rates(state, prefix + "rx", prefix + "tx", state.net_bytes, bytes, seconds, 1, &only);
        }
    };
    set("net.", all_but_loopback);
    for (const NetDeclaration& net : state.declarations.nets) {
        set("net." + net.name + ".", {net.interface});
    }
    if (read) {
        state.net_bytes = std::move(bytes);
    }
}

void sample_battery(SamplerState& state)
{
    // The status is not tested on its own here: find_battery sets both files or neither. Each is
    // still read separately below, so a failure of one leaves the other's value standing.
    if (!state.battery_capacity) {
        const std::string reason = "no battery in " + state.roots.sys + "/class/power_supply";
        set_unreadable(state, "battery.percent", reason);
        set_unreadable(state, "battery.status", reason);
        return;
    }
    double percent = 0;
    if (read_kept(*state.battery_capacity, state.buffer) &&
        parse_number(trimmed(state.buffer), percent)) {
        set_value(state, "battery.percent", number_value(percent));
    } else {
        set_unreadable(state, "battery.percent", state.battery_capacity->path + " cannot be read");
    }
    if (read_kept(*state.battery_status, state.buffer)) {
        // A text without a number, such as "Charging", so number formats in a template leave it as
        // it is.
        set_value(state, "battery.status", Value{true, std::nullopt, trimmed(state.buffer)});
    } else {
        set_unreadable(state, "battery.status", state.battery_status->path + " cannot be read");
    }
}

void sample_gpu(SamplerState& state)
{
    constexpr std::array gpu_names{"gpu.percent", "gpu.temperature", "gpu.memory.percent"};
    if (!state.gpu_device) {
        for (const char* name : gpu_names) {
            set_unreadable(state, name, "no amdgpu nor NVIDIA GPU in " + state.roots.sys + "/class/drm");
        }
        return;
    }
    SamplerState::Gpu& gpu = *state.gpu_device;
    // Reading a sleeping GPU's counters wakes it: while it sleeps its values are not read, and
    // not said either.
    if (read_kept(gpu.power_state, state.buffer) && trimmed(state.buffer) != "D0") {
        // Values without a reason, so that a GPU going to sleep is not reported as a problem. If
        // the power state itself cannot be read, the GPU is taken to be awake and is sampled.
        for (const char* name : gpu_names) {
            set_value(state, name, Value{});
        }
        return;
    }
    double busy = 0, used = 0, total = 0, celsius = 0;
    if (gpu.amd) {
        if (read_kept(gpu.busy, state.buffer) && parse_number(trimmed(state.buffer), busy)) {
            set_value(state, "gpu.percent", number_value(busy));
        } else {
            set_unreadable(state, "gpu.percent", gpu.busy.path + " cannot be read");
        }
        // Both reads use the same buffer, so the order matters: `used` is parsed before the total
        // overwrites it. The test of the total guards the division.
        if (read_kept(gpu.vram_used, state.buffer) && parse_number(trimmed(state.buffer), used) &&
            read_kept(gpu.vram_total, state.buffer) && parse_number(trimmed(state.buffer), total) &&
            total > 0) {
            set_value(state, "gpu.memory.percent", number_value(100 * used / total));
        } else {
            set_unreadable(state, "gpu.memory.percent", gpu.vram_used.path + " cannot be read");
        }
        if (!gpu.temperature.path.empty() && read_sensor(state, gpu.temperature, 1e-3, celsius)) {
            set_value(state, "gpu.temperature", number_value(celsius));
        } else {
            set_unreadable(state, "gpu.temperature", "no temperature of the GPU in its hwmon");
        }
        return;
    }
    // Loaded at the first sample that finds the GPU awake, not when the sampler is made. The
    // object is kept even if it failed, so later samples repeat its reason without trying to load
    // the library again.
    if (!state.nvml) {
        state.nvml = std::make_shared<SamplerState::Nvml>();
    }
    const SamplerState::Nvml& nvml = *state.nvml;
    if (nvml.device == nullptr) {
        for (const char* name : gpu_names) {
            set_unreadable(state, name, nvml.failure);
        }
        return;
    }
    SamplerState::Nvml::Utilization utilization{};
    SamplerState::Nvml::Memory memory{};
    unsigned temperature = 0;
    // The three questions are independent; a GPU that does not answer one of them still shows the
    // other two.
    if (nvml.utilization(nvml.device, &utilization) == nvml.success) {
        set_value(state, "gpu.percent", number_value(utilization.gpu));
    } else {
        set_unreadable(state, "gpu.percent", "NVML tells no utilization");
    }
    if (nvml.memory(nvml.device, &memory) == nvml.success && memory.total > 0) {
        set_value(state, "gpu.memory.percent", number_value(100.0 * double(memory.used) / double(memory.total)));
    } else {
        set_unreadable(state, "gpu.memory.percent", "NVML tells no memory use");
    }
    if (nvml.temperature(nvml.device, nvml.temperature_gpu, &temperature) == nvml.success) {
        set_value(state, "gpu.temperature", number_value(temperature));
    } else {
        set_unreadable(state, "gpu.temperature", "NVML tells no temperature");
    }
}

void sample_sensors(SamplerState& state)
{
    // Inputs and scales are lists parallel to the declarations, with an entry for a sensor that
    // was not found as well, so one index serves all three. A sensor missing at the start is not
    // searched for again here.
    for (std::size_t i = 0; i < state.declarations.sensors.size(); ++i) {
        const SensorDeclaration& sensor = state.declarations.sensors[i];
        const std::string name = "sensor." + sensor.name;
        double number = 0;
        if (!state.sensor_inputs[i]) {
            set_unreadable(state, name, "no input " + sensor.label + " of a hwmon chip " + sensor.chip);
        } else if (read_sensor(state, *state.sensor_inputs[i], state.sensor_scales[i], number)) {
            set_value(state, name, number_value(number));
        } else {
            set_unreadable(state, name, state.sensor_inputs[i]->path + " cannot be read");
        }
    }
}

void sample_files(SamplerState& state)
{
    for (const FileDeclaration& file : state.declarations.files) {
        // Opened at every sample: a file replaced by a rename is read anew.
        const std::string name = "file." + file.name;
        KeptFile once = kept(file.path);
        std::string text;
        if (!read_kept(once, text)) {
            set_unreadable(state, name, file.path + ": " + std::strerror(errno));
        } else {
            // Only the first line counts. value_from_text also makes it a number when it reads as
            // one, so a file's value can take number formats.
            set_value(state, name, value_from_text(std::string_view(text).substr(0, text.find('\n'))));
        }
    }
}

// True when some wanted name begins with the prefix. Used for groups in which a single reading
// gives all the values, where it does not matter which of them is asked for.
bool wants(const std::vector<std::string>& names, std::string_view prefix)
{
    return std::any_of(names.begin(), names.end(),
                       [&](const std::string& name) { return name.rfind(prefix, 0) == 0; });
}

}  // namespace

bool set_value(SamplerState& state, const std::string& name, Value value)
{
    // Creates the slot the first time a name is set; value_of does not, so a name that was never
    // set is simply absent.
    ValueSlot& slot = state.slots[name];
    const bool changed = slot.value.readable != value.readable || slot.value.number != value.number ||
                         slot.value.text != value.text;
    slot.value = std::move(value);
    // A new value drops the old reason, which is why set_unreadable stores its reason after this
    // call. `said` is cleared only by a readable value: a failure that lasts is said once, and one
    // that returns after a recovery is said again.
    slot.reason.clear();
    if (slot.value.readable) {
        slot.said = false;
    }
    return changed;
}

bool set_unreadable(SamplerState& state, const std::string& name, std::string reason)
{
    const bool changed = set_value(state, name, Value{});
    state.slots[name].reason = std::move(reason);
    return changed;
}

void say_unreadable(SamplerState& state)
{
    // Goes through the wanted names and not the slots, since a group is sampled as a whole and may
    // fail for values no one shows. An empty reason means that there is no value yet or none for
    // now, and that is not said.
    for (const std::string& name : state.names) {
        const auto slot = state.slots.find(name);
        if (slot != state.slots.end() && !slot->second.reason.empty() && !slot->second.said) {
            say_problem("%s cannot be read: %s", name.c_str(), slot->second.reason.c_str());
            slot->second.said = true;
        }
    }
}

Value value_from_text(std::string_view raw)
{
    Value value{true, std::nullopt, clean_text(raw, longest_value_text)};
    double number = 0;
    // The number is added to the text and does not replace it, so "21.50" keeps its spelling and
    // can still be formatted as 21.5. from_chars also accepts "inf" and "nan"; those stay texts,
    // so that no format has to deal with them.
    if (parse_number(value.text, number) && std::isfinite(number)) {
        value.number = number;
    }
    return value;
}

bool value_name_exists(const ValueDeclarations& declarations, std::string_view name)
{
    // Tested first, because "cpu.percent" and "disk.used" share their prefixes with the names
    // below but have no core or declared name in them.
    if (std::find(built_in_names.begin(), built_in_names.end(), name) != built_in_names.end()) {
        return true;
    }
    std::string_view rest;
    if (has_prefix(name, "cpu.", rest)) {
        const auto dot = rest.find('.');
        // "cpu.3.percent" leaves "3.percent", with digits before the dot and exactly ".percent"
        // from it on. Whether the system has that core is not asked here, so the same theme is
        // accepted on every machine; sample_cpu reports a missing one.
        return dot != std::string_view::npos && starts_with_digits(rest.substr(0, dot)) &&
               rest.substr(dot) == ".percent";
    }
    if (has_prefix(name, "disk.", rest)) {
        return is_declared_field(declarations.disks, rest, disk_fields);
    }
    if (has_prefix(name, "net.", rest)) {
        return is_declared_field(declarations.nets, rest, net_fields);
    }
    if (has_prefix(name, "sensor.", rest)) {
        return is_declared(declarations.sensors, rest);
    }
    if (has_prefix(name, "command.", rest)) {
        return is_declared(declarations.commands, rest);
    }
    if (has_prefix(name, "file.", rest)) {
        return is_declared(declarations.files, rest);
    }
    if (has_prefix(name, "mqtt.", rest)) {
        return is_declared(declarations.mqtts, rest);
    }
    return false;
}

ValueRoots value_roots_from_environment()
{
    ValueRoots roots;
    const char* proc = std::getenv("HOST_PROC");
    // A variable that is set but empty counts as not set, here and for the two below.
    if (proc && *proc) {
        roots.proc = proc;
        // The host's mounts, not this process's: a container's own root is not the host's.
        roots.root = roots.proc + "/1/root";
        roots.mounts = roots.proc + "/1/mountinfo";
    }
    if (const char* sys = std::getenv("HOST_SYS"); sys && *sys) {
        roots.sys = sys;
    }
    // Comes after HOST_PROC so that it overrides the root derived from it. The mount table stays
    // the one from HOST_PROC, since it speaks of paths on the host and not of where they are
    // reached.
    if (const char* root = std::getenv("HOST_ROOT"); root && *root) {
        roots.root = root;
    }
    return roots;
}

// Defined here, where the state's type and that of its NVML part are complete, because deleting an
// object through a unique_ptr needs the full type.
ValueSampler::ValueSampler() = default;
ValueSampler::ValueSampler(ValueSampler&&) noexcept = default;
ValueSampler& ValueSampler::operator=(ValueSampler&&) noexcept = default;
ValueSampler::~ValueSampler()
{
    // A sampler that was moved from has no state left, and its commands now belong to the new
    // owner.
    if (state) {
        end_command_runs(*state);
    }
}

ValueSampler make_value_sampler(const ValueDeclarations& declarations,
                                const std::vector<std::string>& names, const ValueRoots& roots)
{
    ValueSampler sampler;
    sampler.state = std::make_unique<SamplerState>();
    SamplerState& state = *sampler.state;
    state.declarations = declarations;
    state.roots = roots;
    // Drops duplicates and keeps the order, so that say_unreadable speaks of each name once and in
    // the order it was asked for.
    for (const std::string& name : names) {
        if (std::find(state.names.begin(), state.names.end(), name) == state.names.end()) {
            state.names.push_back(name);
        }
    }
    // Looks for exact names, unlike `wants`, which looks for a prefix. It serves values with a
    // source of their own, so that reading the CPU load does not also search for sensors.
    const auto wanted = [&](std::initializer_list<const char*> these) {
        return std::any_of(these.begin(), these.end(), [&](const char* name) {
            return std::find(state.names.begin(), state.names.end(), name) != state.names.end();
        });
    };
    state.cpu = wanted({"cpu.percent"}) ||
                std::any_of(state.names.begin(), state.names.end(), [](const std::string& name) {
                    // Recognises single cores. The shortest such name, "cpu.0.percent", has 13
                    // characters, while "cpu.percent" has 11 and is covered by the test before.
                    return name.rfind("cpu.", 0) == 0 && name.size() > 12 &&
                           name.compare(name.size() - 8, 8, ".percent") == 0;
                });
    state.cpu_frequency = wanted({"cpu.frequency"});
    state.cpu_temperature = wanted({"cpu.temperature"});
    state.memory = wants(state.names, "memory.") || wants(state.names, "swap.");
    state.load = wants(state.names, "load.");
    state.uptime = wanted({"uptime"});
    state.disk_space = wanted({"disk.percent", "disk.used", "disk.total"});
    // The prefix also matches names of space, such as "disk.used", so diskstats may be read when
    // only space is shown. The space of the root, by contrast, is sampled only for its three exact
    // names.
    state.disk_io = wants(state.names, "disk.");
    state.net = wants(state.names, "net.");
    state.battery = wants(state.names, "battery.");
    state.gpu = wants(state.names, "gpu.");

    state.stat = kept(roots.proc + "/stat");
    state.meminfo = kept(roots.proc + "/meminfo");
    state.loadavg = kept(roots.proc + "/loadavg");
    state.uptime_file = kept(roots.proc + "/uptime");
    state.diskstats = kept(roots.proc + "/diskstats");
    state.net_dev = kept(roots.proc + "/net/dev");
    state.cpuinfo = kept(roots.proc + "/cpuinfo");
    if (state.cpu_frequency) {
        const std::string cpus = roots.sys + "/devices/system/cpu/";
        for (const std::string& cpu : directory_entries(cpus, "cpu")) {
            const std::string path = cpus + cpu + "/cpufreq/scaling_cur_freq";
            // The 3 is the length of "cpu", with which directory_entries makes all these names
            // begin. Cores without a cpufreq file are left out now, so the fallback to cpuinfo
            // applies when none has one.
            if (starts_with_digits(std::string_view(cpu).substr(3)) && exists(path)) {
                state.frequencies.push_back(kept(path));
            }
        }
    }
    if (state.cpu_temperature) {
        find_cpu_temperature(state);
    }
    if (state.disk_io) {
        find_whole_disks(state);
        for (const DiskDeclaration& disk : declarations.disks) {
            // Stored even when empty, so that the list keeps step with the declared disks.
            state.declared_disk_ids.push_back(declared_device(roots, disk.mount));
        }
    }
    if (state.battery) {
        find_battery(state);
    }
    if (state.gpu) {
        find_gpu(state);
    }
    for (const SensorDeclaration& sensor : declarations.sensors) {
        // Starts at 1 for a sensor that is not found; hwmon_input writes the factor only when it
        // finds the input.
        double scale = 1;
        std::optional<KeptFile> input;
        // The first chip of that name that has the input wins. The search happens once, so the
        // sensor keeps its path for the sampler's whole life.
        for (const std::string& chip : hwmon_chips(roots, sensor.chip)) {
            if (auto path = hwmon_input(chip, sensor.label, scale)) {
                input = kept(*path);
                break;
            }
        }
        // One entry per declared sensor, empty if none was found, because sample_sensors uses the
        // same index for the declarations, the inputs and the scales.
        state.sensor_inputs.push_back(std::move(input));
        state.sensor_scales.push_back(scale);
    }
    make_command_runs(state);
    return sampler;
}

void keep_unchanged_values(ValueSampler& next, ValueSampler& previous)
{
    // Either sampler may be empty, for instance when there was none before; then there is nothing
    // to carry over.
    if (!next.state || !previous.state) {
        return;
    }
    take_over_commands(*next.state, *previous.state);
    for (const MqttDeclaration& mqtt : next.state->declarations.mqtts) {
        const auto& before = previous.state->declarations.mqtts;
        const std::string name = "mqtt." + mqtt.name;
        const auto slot = previous.state->slots.find(name);
        // MQTT values come when a message does and cannot be read on demand, so without this they
        // would be blank after a change of theme until the next message. The declaration must be
        // equal as a whole: the same name with another topic starts empty.
        if (std::find(before.begin(), before.end(), mqtt) != before.end() &&
            slot != previous.state->slots.end()) {
            // Copies the whole slot, so its reason and whether that was already said go along with
            // the value.
            next.state->slots[name] = slot->second;
        }
    }
}

void sample_values(ValueSampler& sampler, std::chrono::steady_clock::time_point now,
                   std::chrono::system_clock::time_point wall)
{
    SamplerState& state = *sampler.state;
    // Taken from the steady clock, so setting the system's time does not distort rates. It is 0 at
    // the first sample, which the samplers of rates take as having nothing to compare with.
    const double seconds =
        state.counted_at ? std::chrono::duration<double>(now - *state.counted_at).count() : 0;
    state.wall = wall;
    state.sampled = true;
    // Seconds since 1970 with their fraction, taken from the wall clock; the clock format of a
    // template turns them into local time.
    set_value(state, "time",
              number_value(std::chrono::duration<double>(wall.time_since_epoch()).count()));
    if (state.cpu) sample_cpu(state, seconds);
    if (state.cpu_frequency) sample_cpu_frequency(state);
    if (state.cpu_temperature) sample_cpu_temperature(state);
    if (state.memory) sample_memory(state);
    if (state.load) sample_load(state);
    if (state.uptime) sample_uptime(state);
    if (state.disk_space) sample_space(state, "disk.", state.roots.root);
    // Declared disks have their space sampled whether or not a name asks for it, each under the
    // root at which the host's files are reached.
    for (const DiskDeclaration& disk : state.declarations.disks) {
        sample_space(state, "disk." + disk.name + ".", under_root(state.roots, disk.mount));
    }
    if (state.disk_io) sample_disk_io(state, seconds);
    if (state.net) sample_net(state, seconds);
    if (state.battery) sample_battery(state);
    if (state.gpu) sample_gpu(state);
    sample_sensors(state);
    sample_files(state);
    // Must follow the samplers above: sample_cpu takes a set `counted_at` as the sign that
    // counters of an earlier sample exist.
    state.counted_at = now;
    run_commands(state, now);
    // Comes last, so that a reason set by any of the samplers above is said within the same
    // sample.
    say_unreadable(state);
}

Value value_of(const ValueSampler& sampler, std::string_view name)
{
    const auto& slots = sampler.state->slots;
    const auto slot = slots.find(std::string(name));
    // A name without a slot gives an unreadable value rather than an error, and the lookup adds
    // nothing to the map. The sampler must have a state, so one that was moved from may not be
    // asked.
    return slot == slots.end() ? Value{} : slot->second.value;
}

bool set_mqtt_value(ValueSampler& sampler, std::string_view topic, std::string_view payload)
{
    SamplerState& state = *sampler.state;
    bool taken = false;
    for (const MqttDeclaration& mqtt : state.declarations.mqtts) {
        // The topic is compared as it stands, with no wildcards. The loop goes on after a match,
        // because several values may be declared on the same topic and each takes the message.
        if (mqtt.topic == topic) {
            // As with files, only the first line of the payload is used. The slot changes at once,
            // without waiting for the next sample.
            set_value(state, "mqtt." + mqtt.name, value_from_text(payload.substr(0, payload.find('\n'))));
            taken = true;
        }
    }
    return taken;
}
