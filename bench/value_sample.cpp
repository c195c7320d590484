// What sampling the dashboard's values costs: the CPU time of one sample_values over the values a
// system monitor shows (CPU, its cores and temperature, memory, swap, load, uptime, disk space
// and traffic, network, battery, GPU), read from this machine's /proc and /sys (or the
// environment's HOST_PROC and HOST_SYS), and of expanding a few templates with them; the median
// of many.
//
//   value_sample [ROUNDS]
//
// Prints "sample_us" and "expand_us".

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "dashboard/value_text.h"
#include "dashboard/values.h"

namespace {

double cpu_us()
{
    timespec now;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return now.tv_sec * 1e6 + now.tv_nsec / 1e3;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
    const std::vector<std::string> texts = {
        "{time:%H:%M}  {time:%a %d %b}",
        "CPU {cpu.percent:.0f} %  {cpu.temperature:.0f} °C  {cpu.frequency:.0f} MHz",
        "{cpu.0.percent:>3.0f} {cpu.1.percent:>3.0f} {cpu.2.percent:>3.0f} {cpu.3.percent:>3.0f}",
        "RAM {memory.percent:.0f} % {memory.used:size} / {memory.total:size}  swap {swap.percent:.0f} %",
        "load {load.1:.2f} {load.5:.2f} {load.15:.2f}  up {uptime:duration}",
        "disk {disk.percent:.0f} %  r {disk.read:rate}  w {disk.write:rate}",
        "net {net.rx:rate} {net.tx:rate}",
        "bat {battery.percent:.0f} % {battery.status}  gpu {gpu.percent:.0f} % {gpu.temperature:.0f} °C",
    };
    std::vector<TextTemplate> templates;
    std::vector<std::string> names;
    for (const std::string& text : texts) {
        std::string error;
        std::size_t column = 0;
        const auto parsed = parse_text_template(text, {}, error, column);
        if (!parsed) {
            std::fprintf(stderr, "value_sample: %s: %s\n", text.c_str(), error.c_str());
            return 1;
        }
        templates.push_back(*parsed);
        for (const std::string& name : template_value_names(*parsed)) {
            names.push_back(name);
        }
    }
    ValueSampler sampler = make_value_sampler({}, names, value_roots_from_environment());
    auto now = std::chrono::steady_clock::now();
    sample_values(sampler, now, std::chrono::system_clock::now());  // the first: files opened
    std::vector<double> samples, expansions;
    std::size_t characters = 0;
    for (int i = 0; i < rounds; ++i) {
        now += std::chrono::seconds(1);
        double start = cpu_us();
        sample_values(sampler, now, std::chrono::system_clock::now());
        samples.push_back(cpu_us() - start);
        start = cpu_us();
        for (const TextTemplate& text : templates) {
            characters += expand_text(text, sampler).size();
        }
        expansions.push_back(cpu_us() - start);
    }
    std::printf("sample_us %.1f\nexpand_us %.1f\n", median(samples), median(expansions));
    return characters > 0 ? 0 : 1;
}
