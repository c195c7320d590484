#pragma once
// Inside the value sampler: shared by the system's values and the commands' (values.cpp and
// command_values.cpp), seen by nobody else.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dashboard/values.h"
#include "descriptor.h"

using SteadyTime = std::chrono::steady_clock::time_point;

// A value as last read, and why it could not be read. A value not read yet (a rate before its
// second sample, a command before its first run's end) has no reason and is not said.
struct ValueSlot {
    Value value;
    std::string reason;
    bool said = false;
};

// A /proc or /sys file kept open and read again from its start.
struct KeptFile {
    std::string path;
    Descriptor file;
};

struct CommandRun {
    CommandDeclaration declaration;
    pid_t pid = -1;        // running when not -1
    Descriptor output;     // until its end of file
    Descriptor exit_file;  // a pidfd: readable once the child has ended
    std::string written;
    bool too_long = false;
    SteadyTime started{};
    SteadyTime next_run{};
    bool started_once = false;
};

struct SamplerState {
    ValueDeclarations declarations;
    ValueRoots roots;
    std::vector<std::string> names;  // the values shown: only theirs are said
    std::unordered_map<std::string, ValueSlot> slots;
    std::vector<CommandRun> commands;
    std::chrono::system_clock::time_point wall{};
    bool sampled = false;

    // What the shown names need read.
    bool cpu = false, cpu_frequency = false, cpu_temperature = false, memory = false,
         load = false, uptime = false, disk_space = false, disk_io = false, net = false,
         battery = false, gpu = false;

    // Counters of the last sample, and when they were read.
    std::optional<SteadyTime> counted_at;
    std::vector<std::pair<unsigned long long, unsigned long long>> cpu_busy_total;  // [0]: all
    std::map<std::string, std::pair<unsigned long long, unsigned long long>, std::less<>>
        disk_sectors;  // by major:minor
    std::map<std::string, std::pair<unsigned long long, unsigned long long>, std::less<>>
        net_bytes;  // by interface

    KeptFile stat, meminfo, loadavg, uptime_file, diskstats, net_dev, cpuinfo;
    std::vector<KeptFile> frequencies;     // scaling_cur_freq of each CPU
    std::optional<KeptFile> cpu_temperature_input;
    std::string cpu_temperature_missing;
    std::vector<std::string> whole_disks;  // major:minor of each
    std::vector<std::string> declared_disk_ids;
    std::optional<KeptFile> battery_capacity, battery_status;

    struct Gpu {
        bool amd = false;
        KeptFile power_state, busy, vram_used, vram_total, temperature;
    };
    std::optional<Gpu> gpu_device;
    struct Nvml;
    std::shared_ptr<Nvml> nvml;  // opened at the first sample with the GPU awake

    std::vector<std::optional<KeptFile>> sensor_inputs;  // by declaration
    std::vector<double> sensor_scales;

    std::string buffer;  // what a file read last
};

// Sets a value of `state`, read or not; true when it changed.
bool set_value(SamplerState& state, const std::string& name, Value value);
bool set_unreadable(SamplerState& state, const std::string& name, std::string reason);

// Says, once each, the shown values that have just stopped being readable.
void say_unreadable(SamplerState& state);

// A value from a line of outside text: a number where the whole of it parses as one, else text.
Value value_from_text(std::string_view text);

// The commands' part of the sampler (command_values.cpp).
void make_command_runs(SamplerState& state);
bool run_commands(SamplerState& state, SteadyTime now);
void take_over_commands(SamplerState& next, SamplerState& previous);
void end_command_runs(SamplerState& state);
