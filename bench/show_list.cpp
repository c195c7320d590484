// What one picture coming or going costs a large slideshow: the CPU time of add_pictures and
// remove_picture for one path in a show of 100,000 (the folders' inotify events call them one
// file at a time), in each order. No file is read: the paths name nothing, so a date is 0.
//
//   show_list [PICTURES [ROUNDS]]

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "frame/caption_module.h"
#include "live/picture_folders.h"

namespace {

double cpu_us()
{
    timespec now;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return now.tv_sec * 1e6 + now.tv_nsec / 1e3;
}

std::string picture_path(long i)
{
    char name[64];
    std::snprintf(name, sizeof name, "/srv/photos/%03ld/IMG_%06ld.jpg", i % 500, i);
    return name;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    // Linked in, as the tests have it: the metadata reader without the module.
    static_cast<void>(panelshow_caption_functions());
    const long count = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 100'000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 201;
    std::printf("| order | pictures | add one, CPU us (median) | remove one, CPU us (median) | "
                "add one, worst | remove one, worst |\n|---|---:|---:|---:|---:|---:|\n");
    for (const ShowOrder order : {ShowOrder::name, ShowOrder::date, ShowOrder::shuffle}) {
        ShowList list;
        list.order = order;
        std::vector<std::string> paths;
        for (long i = 0; i < count; ++i) {
            paths.push_back(picture_path(i * 2));  // odd numbers are the ones that come and go
        }
        add_pictures(list, paths);
        put_on_show(list, count / 2);
        std::vector<double> adds, removes;
        for (int r = 0; r < rounds; ++r) {
            const std::string one = picture_path((r * 7919L % count) * 2 + 1);
            double start = cpu_us();
            add_pictures(list, {one});
            adds.push_back(cpu_us() - start);
            start = cpu_us();
            remove_picture(list, one);
            removes.push_back(cpu_us() - start);
        }
        static const char* const names[] = {"name", "date", "shuffle"};
        std::printf("| %s | %ld | %.0f | %.0f | %.0f | %.0f |\n", names[static_cast<int>(order)],
                    static_cast<long>(list.pictures.size()), median(adds), median(removes),
                    *std::max_element(adds.begin(), adds.end()),
                    *std::max_element(removes.begin(), removes.end()));
    }
    return 0;
}
