#pragma once
// The dashboard's values: sampled from /proc and /sys, read from files, taken from commands'
// output and from MQTT messages, each under a dotted name ("cpu.percent", "disk.home.used",
// "command.weather"). A value never draws; the widgets ask for values by name.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Sources a theme declares under names of its user's choosing.
struct DiskDeclaration {
    std::string name;   // disk.NAME.percent, .used, .total, .read, .write
    std::string mount;  // a path on the file system (its space by statvfs)
};

struct NetDeclaration {
    std::string name;       // net.NAME.rx, net.NAME.tx
    std::string interface;  // "eth0"
};

struct SensorDeclaration {
    std::string name;   // sensor.NAME
    std::string chip;   // a hwmon chip's name: "k10temp", "nct6775"
    std::string label;  // an input's label ("Tccd1") or its channel ("temp3", "fan1", "in0")
};

struct CommandDeclaration {
    std::string name;               // command.NAME
    std::vector<std::string> argv;  // run as is, no shell; argv[0] is looked up in PATH
    std::chrono::milliseconds every{std::chrono::minutes(1)};
    std::string json;               // a field path ("main.temp", "list.0.dt"); empty: first line
    std::chrono::milliseconds timeout{std::chrono::seconds(10)};

    bool operator==(const CommandDeclaration&) const = default;
};

struct FileDeclaration {
    std::string name;  // file.NAME
    std::string path;  // its first line, read again at every sample
};

struct MqttDeclaration {
    std::string name;   // mqtt.NAME
    std::string topic;  // the last payload heard on it

    bool operator==(const MqttDeclaration&) const = default;
};

struct ValueDeclarations {
    std::vector<DiskDeclaration> disks;
    std::vector<NetDeclaration> nets;
    std::vector<SensorDeclaration> sensors;
    std::vector<CommandDeclaration> commands;
    std::vector<FileDeclaration> files;
    std::vector<MqttDeclaration> mqtts;
};

// A value as drawn: a number, a text, or both (a command's "21.5" is both); not readable when
// its source could not be read (drawn as "–").
struct Value {
    bool readable = false;
    std::optional<double> number;
    std::string text;  // empty for the values that are only numbers
};

// Whether `name` is a value the dashboard knows: a built-in one or one of the declared sources.
bool value_name_exists(const ValueDeclarations& declarations, std::string_view name);

// Where /proc and /sys are: "/proc" and "/sys", or the environment's HOST_PROC and HOST_SYS.
// `root` is the file system whose space `disk.*` tells, and what a declared mount is found
// under: "/", or the host's root for a run in a container (HOST_ROOT; else, with HOST_PROC,
// HOST_PROC/1/root, the host's as its first process sees it, which takes the right to look into
// that process). `mounts`, when set, is the mount table (proc(5)'s mountinfo) that tells a
// declared mount's device for its reads and writes; empty: the device is the path's own.
struct ValueRoots {
    std::string proc = "/proc";
    std::string sys = "/sys";
    std::string root = "/";
    std::string mounts;
};
ValueRoots value_roots_from_environment();

struct SamplerState;

// What sampling keeps between two samples: the counters rates are made of and when they were
// read, the files kept open, the commands running. Only the sources of the names it was made
// for are read (a GPU no widget shows is never woken).
struct ValueSampler {
    std::unique_ptr<SamplerState> state;

    ValueSampler();
    ValueSampler(ValueSampler&&) noexcept;
    ValueSampler& operator=(ValueSampler&&) noexcept;
    ~ValueSampler();  // kills and reaps the commands still running
};

// `names`: the values the theme shows (each one value_name_exists holds true for).
ValueSampler make_value_sampler(const ValueDeclarations& declarations,
                                const std::vector<std::string>& names, const ValueRoots& roots);

// For a theme read again: the commands and MQTT values of `previous` that `next` declares the
// same go over to `next` as they are (a command running runs on, a value stays until its next
// run or message); the rest end with `previous`.
void keep_unchanged_values(ValueSampler& next, ValueSampler& previous);

// Reads every source once: /proc, /sys, the files; starts the commands that are due. `now` is
// the monotonic time rates are measured by, `wall` the time `time` tells. A value that cannot
// be read is said once on standard error when it stops being readable, not at every sample.
void sample_values(ValueSampler& sampler, std::chrono::steady_clock::time_point now,
                   std::chrono::system_clock::time_point wall);

// The value called `name` as of the last sample (not readable before the first).
Value value_of(const ValueSampler& sampler, std::string_view name);

// The commands' descriptors, to poll for reading: the loop never waits on a command.
std::vector<int> value_descriptors(const ValueSampler& sampler);

// Reads what the commands wrote, reaps those done, kills those past their timeout and starts
// those due. Call it when a descriptor is readable or the deadline has come. True when a value
// changed.
bool values_ready(ValueSampler& sampler, std::chrono::steady_clock::time_point now);

// When values_ready wants to be called without a descriptor being readable (a command due or
// past its timeout); nothing when no command is declared.
std::optional<std::chrono::steady_clock::time_point> next_value_deadline(
    const ValueSampler& sampler);

// A message heard on `topic`: the mqtt values declared on it take the payload, a number where it
// parses as one. True when a declared value takes it.
bool set_mqtt_value(ValueSampler& sampler, std::string_view topic, std::string_view payload);
