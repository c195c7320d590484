// --dashboard: its theme's faults with their line and column, and the live mode end to end on
// the virtual panel, its values read from a /proc the test writes (HOST_PROC).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "dashboard/page_drawing.h"
#include "dashboard/theme.h"
#include "support/live_run.h"

namespace {

using nlohmann::json;

// Parses a text that is expected to fail and hands back the message for the caller to compare. The
// name t.toml is passed in as the theme's path, and the parser puts it in front of the line and
// column, so each expected message begins with it.
std::string theme_error(const std::string& text)
{
    Theme theme;
    std::string error;
    EXPECT_FALSE(parse_theme(text, "t.toml", theme, error)) << text;
    return error;
}

TEST(DashboardTheme, FaultsAreSaidWithTheirLineAndColumn)
{
    const std::string box = "[[widget]]\nkind = \"box\"\nx = 0\ny = 0\nwidth = 10\nheight = 10\n";
    // Lines and columns count from 1. A bad value is pointed at where the value begins, a bad key
    // at the key, and something left out at its widget's header. In width = 41 the number starts
    // at column 9, and x = 200 with that width reaches 241, one past the panel's 240.
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {"[[widget]]\nkind = \"dial\"\n",
         "t.toml:2:8: unknown widget kind 'dial' (expected text, bar, ring, graph, image or box)"},
        {box + "wobble = 3\n", "t.toml:7:1: unknown key 'wobble' for a box widget"},
        {"[[widget]]\nkind = \"bar\"\nwidth = 10\nheight = 4\nvalue = \"cpu.nonsense\"\n",
         "t.toml:5:9: no value named 'cpu.nonsense'"},
        {box + "colour = \"#12345\"\n",
         "t.toml:7:10: bad colour '#12345' for colour (expected #rrggbb or #rgb)"},
        {"[[widget]]\nkind = \"box\"\nx = 200\ny = 0\nwidth = 41\nheight = 10\n",
         "t.toml:5:9: the widget is off the panel (x + width is past its right edge; the panel "
         "is 240 x 320)"},
        {"[[widget]]\nkind = \"text\"\ny = 310\nsize = 12\ntext = \"a\"\n",
         "t.toml:4:8: the widget is off the panel (y + size is past its bottom edge; the panel "
         "is 240 x 320)"},
        // Turned a quarter the panel is 320 wide and 240 high.
        {"[dashboard]\nrotate = 90\n[[widget]]\nkind = \"box\"\nx = 0\ny = 200\nwidth = 300\n"
         "height = 41\n",
         "t.toml:8:10: the widget is off the panel (y + height is past its bottom edge; the "
         "panel is 320 x 240)"},
        {"[dashboard]\nrotate = 45\n", "t.toml:2:10: rotate must be 0, 90, 180 or 270"},
        {"[dashboard]\ninterval = \"soon\"\n",
         "t.toml:2:12: bad duration 'soon' for interval (expected N, Ns, Nm or Nh)"},
        {"[[widget]]\nkind = \"graph\"\nwidth = 10\nheight = 4\n",
         "t.toml:1:1: a graph widget needs a value"},
        // At the name, in the template.
        {"[[widget]]\nkind = \"text\"\ntext = \"up {nothing.here}\"\n",
         "t.toml:3:13: no value is called nothing.here"},
        {"[mqtt.x]\ntopic = \"a/#\"\n", "t.toml:2:9: topic must be one topic, without + or #"},
        {"[disk.used]\nmount = \"/\"\n", "t.toml:1:7: 'used' is a value's own name here"},
        {"[weather]\n", "t.toml:1:2: unknown table or key 'weather'"},
        {"[[widget]]\nkind = \"box\"\nx = = 3\n", "t.toml:3:5: "},
        // A page is chosen by its label: its name, else its number.
        {"[[page]]\nname = \"Net\"\n[[page]]\nname = \"Net\"\n",
         "t.toml:4:8: page 2 has the name of page 1: 'Net'"},
        {"[[page]]\n[[page]]\nname = \"1\"\n", "t.toml:3:8: page 2 has the name of page 1: '1'"},
        {"[[page]]\nname = \"\"\n", "t.toml:2:8: name must not be empty"},
    };
    for (const auto& c : cases) {
        const std::string error = theme_error(c.text);
        // Just the start is compared, since the case with x = = 3 gives the position alone: what
        // follows it is the wording of the TOML parser.
        EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.text;
        // A message has to stay on one line, also where its text comes from the TOML parser.
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
}

TEST(DashboardTheme, PagesValuesAndRelativePathsAreRead)
{
    Theme theme;
    std::string error;
    // The text is passed in directly, so nothing has to exist under /etc/panel; the path serves to
    // place relative names beside the theme.
    ASSERT_TRUE(parse_theme("[dashboard]\nbackground = \"back.png\"\ninterval = 5\n"
                            "[file.note]\npath = \"note.txt\"\n"
                            "[[page]]\nduration = \"30s\"\n[[page.widget]]\nkind = \"text\"\n"
                            "text = \"{file.note} {memory.percent}\"\nbold = true\n"
                            "[[page]]\nname = \"Load\"\n[[page.widget]]\nkind = \"graph\"\n"
                            "width = 100\n"
                            "height = 20\nvalue = \"load.1\"\nmax = 4\n",
                            "/etc/panel/t.toml", theme, error))
        << error;
    EXPECT_EQ(theme.background_picture, "/etc/panel/back.png");
    // A bare number counts as seconds: 5 becomes 5000 ms, just as "30s" becomes 30000 below.
    EXPECT_EQ(theme.interval_ms, 5000);
    ASSERT_EQ(theme.values.files.size(), 1u);
    EXPECT_EQ(theme.values.files[0].path, "/etc/panel/note.txt");
    ASSERT_EQ(theme.pages.size(), 2u);
    EXPECT_EQ(theme.pages[0].duration_ms, 30'000);
    // The second page gives no duration and falls back to the default, which is held in seconds
    // while the page holds milliseconds.
    EXPECT_EQ(theme.pages[1].duration_ms, default_page_seconds * 1000);
    // The first page has no name, so its label is its number counted from 1, although the index
    // passed in counts from 0.
    EXPECT_EQ(page_label(theme, 0), "1");
    EXPECT_EQ(page_label(theme, 1), "Load");
    // No font is named in the theme; bold alone turns the default into its bold form.
    EXPECT_EQ(theme.pages[0].widgets[0].font, "sans-serif:bold");
    const Widget& graph = theme.pages[1].widgets[0];
    // The graph sets max and leaves min out, so the lower end follows the data while the upper one
    // stays at 4.
    EXPECT_TRUE(graph.min_from_data);
    EXPECT_FALSE(graph.max_from_data);
    // The names come out in alphabetical order and not as the theme uses them: there
    // memory.percent stands before load.1. Tests hand this list to make_value_sampler.
    EXPECT_EQ(theme.value_names,
              (std::vector<std::string>{"file.note", "load.1", "memory.percent"}));
}

TEST(DashboardTheme, TheShippedThemesAreRead)
{
    // Reading them checks each key, value name and position against the parser, so a change to the
    // theme format that breaks a shipped theme fails here.
    for (const char* name : {"system", "clock", "system-landscape"}) {
        Theme theme;
        std::string error;
        EXPECT_TRUE(read_theme(std::string(THEMES_DIR) + "/" + name + ".toml", theme, error))
            << error;
    }
}

// A dashboard run on its own panel, reading its values from a /proc of the test's.
struct DashboardRun : LiveRun {
    std::string theme;
    std::string proc;

    // The base is constructed first, which is why dir can already be used to set the two paths.
    explicit DashboardRun(const std::string& name)
        : LiveRun(name), theme(dir + "/theme.toml"), proc(dir + "/proc")
    {
        std::filesystem::create_directories(proc);
        // 250000 kB available out of 1000000 makes 75 % used. It is written before any start, so
        // the program's first sample finds it.
        set_memory(1000000, 250000);
    }

    // Written over in place in one write, as the kernel's files change under a reader that
    // keeps them open (the figures keep their width, so no reader sees half a file).
    void set_memory(long total_kb, long available_kb) const
    {
        // Both figures used by these tests, 250000 and 500000, have six digits. A shorter text
        // would leave the tail of the old one behind it, as the file is not truncated.
        const std::string text = "MemTotal: " + std::to_string(total_kb) +
                                 " kB\nMemFree: 1000 kB\nMemAvailable: " +
                                 std::to_string(available_kb) +
                                 " kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n";
        // Opened without O_TRUNC: truncating first would let a sample fall on an empty file
        // between the two steps.
        const int fd = open((proc + "/meminfo").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(pwrite(fd, text.data(), text.size(), 0), ssize_t(text.size()));
        close(fd);
    }

    // Written aside and renamed in, as an editor that keeps a backup saves.
    static void write_aside(const std::string& path, const std::string& text)
    {
        // The new file lies in the same directory, so the rename replaces the theme in one step
        // and a reader finds either the old text or the whole new one.
        const std::string aside = path + ".new";
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before it is renamed.
        std::ofstream(aside) << text;
        std::filesystem::rename(aside, path);
    }

    // Writes the theme, then starts the program with the dashboard and control options ahead of
    // the test's own, such as --blank. The theme has to be on disk before start, since a theme
    // that cannot be read would end the run.
    void start_with(const std::string& theme_text, std::vector<std::string> options = {})
    {
        write_aside(theme, theme_text);
        options.insert(options.begin(), {"--dashboard", theme, "--control", socket});
        PanelRunOptions run;
        // Points the program at the test's own /proc, so that set_memory decides what
        // memory.percent becomes.
        run.environment.emplace_back("HOST_PROC", proc);
        start(options, run);
    }
};

// Text, bar and ring all show memory.percent and the box stands still, so a frame differs from the
// last one just when that value does. The interval of 0.05 s lets a change reach the panel soon,
// and leaves room for many samples in a short test.
const std::string memory_theme =
    "[dashboard]\ninterval = \"0.05s\"\nbackground = \"#102030\"\n"
    "[[widget]]\nkind = \"text\"\nx = 120\ny = 40\nsize = 24\nalign = \"centre\"\n"
    "text = \"Memory {memory.percent:.0f} %\"\n"
    "[[widget]]\nkind = \"bar\"\nx = 10\ny = 100\nwidth = 220\nheight = 16\n"
    "value = \"memory.percent\"\ncolour = \"#40c040\"\nbackground = \"#303030\"\n"
    "[[widget]]\nkind = \"ring\"\nx = 70\ny = 140\nwidth = 100\nheight = 100\n"
    "value = \"memory.percent\"\ncolour = \"#4080ff\"\n"
    "[[widget]]\nkind = \"box\"\nx = 10\ny = 260\nwidth = 220\nheight = 40\nradius = 8\n"
    "colour = \"#a02020\"\n";

// The frame the theme gives in this process, from the same /proc.
PanelFrame drawn_here(const std::string& theme_path, const std::string& proc)
{
    // Goes through the same steps as the program, namely read, sample and draw, but without its
    // loop. No history is recorded here, so a theme compared this way should hold no graph.
    Theme theme;
    std::string error;
    EXPECT_TRUE(read_theme(theme_path, theme, error)) << error;
    ValueRoots roots;
    roots.proc = proc;
    ValueSampler sampler = make_value_sampler(theme.values, theme.value_names, roots);
    // One time is used for both sampling and drawing, so nothing ages between the two.
    const auto now = std::chrono::steady_clock::now();
    sample_values(sampler, now, std::chrono::system_clock::now());
    PageDrawing drawing;
    return draw_page(theme, 0, sampler, drawing, now);
}

TEST(Dashboard, SendsTheDrawnFrameOnlyWhenWhatItDrawsChanges)
{
    DashboardRun run("dashboard_changes");
    // A command run at every sample counts the samples; its value stands still. It writes to
    // this machine's disk too, which is not the one under HOST_PROC: the disk's use drawn to
    // the byte stands still as well.
    const std::string count = run.dir + "/samples";
    // Each run of the command appends one newline to the count file and 64 KiB to the ballast
    // file, then prints 7. The count file's size in bytes is therefore the number of runs.
    run.start_with(memory_theme + "[command.still]\nrun = [\"sh\", \"-c\", \"echo >> " + count +
                   "; head -c 65536 /dev/zero >> " + run.dir + "/ballast; echo 7\"]\n"
                   "every = \"0.05s\"\n"
                   "[[widget]]\nkind = \"text\"\nx = 4\ny = 300\nsize = 12\n"
                   "text = \"{command.still} {disk.used:.0f}\"\n");
    ASSERT_TRUE(run.shows(1)) << run.said();
    // The command's first output comes after the first frame, and is drawn in a second one.
    ASSERT_TRUE(wait_until([&] { return run.status()["values"]["command.still"] == 7; }));
    // Gives 0 until the command has run for the first time and made the file.
    const auto samples = [&] {
        return std::filesystem::exists(count) ? read_text(count).size() : 0;
    };
    // Waits for that many runs beyond those already counted when it is called, so it can be used
    // again and again in one test.
    const auto samples_later = [&](std::size_t more) {
        const std::size_t from = samples();
        return wait_until([&] { return samples() >= from + more; });
    };
    // Ten runs of the command on, the loop is past any frame it was sending.
    ASSERT_TRUE(samples_later(10));
    // At most two frames: one with a dash in place of the command's value, and one with its 7. If
    // the output was there early enough, a single frame is enough.
    const std::size_t sent = run.frames().size();
    EXPECT_LE(sent, 2u);
    // Many samples later nothing more has gone to the panel.
    ASSERT_TRUE(samples_later(10));
    EXPECT_EQ(run.frames().size(), sent);

    run.set_memory(1000000, 500000);
    // Available memory goes from a quarter to a half of the total, so use falls from 75 % to 50 %
    // and one new frame is due.
    ASSERT_TRUE(run.shows(sent + 1)) << run.said();
    EXPECT_EQ(run.status()["values"]["memory.percent"], 50);
    // Frames are indexed from 0, so with sent frames before the change the new one is at index
    // sent and the one before it at sent - 1.
    EXPECT_NE(run.frames()[sent], run.frames()[sent - 1]);
    // Gives a needless further frame time to appear before the count is taken for the last time.
    ASSERT_TRUE(samples_later(10));
    const PanelRun ended = run.stop();
    EXPECT_EQ(ended.status, 0);
    EXPECT_EQ(run.frames().size(), sent + 1);
}

TEST(Dashboard, DrawsWhatTheSameThemeDrawsInProcess)
{
    DashboardRun run("dashboard_same_frame");
    run.start_with(memory_theme);
    ASSERT_TRUE(run.shows(1)) << run.said();
    // The files under proc have not changed since the start, so both sides sample 75 % and have to
    // agree in each byte.
    EXPECT_TRUE(run.frames()[0] == drawn_here(run.theme, run.proc));
    // A turned theme too: what the viewer sees is turned onto the panel.
    DashboardRun turned("dashboard_same_frame_turned");
    // Turned by 90 the viewer has 320 by 240 pixels, which is why a bar 320 wide is accepted here.
    turned.start_with(
        "[dashboard]\nrotate = 90\n[[widget]]\nkind = \"bar\"\nx = 0\ny = 0\nwidth = 320\n"
        "height = 20\nvalue = \"memory.percent\"\ncolour = \"#ff0000\"\n"
        "[[widget]]\nkind = \"text\"\nx = 310\ny = 200\nalign = \"right\"\n"
        "text = \"{memory.available:size}\"\n");
    ASSERT_TRUE(turned.shows(1)) << turned.said();
    EXPECT_TRUE(turned.frames()[0] == drawn_here(turned.theme, turned.proc));
    const Bytes frame = turned.frames()[0];
    // The bar along the viewer's top is the panel's right-hand column, red three quarters of
    // the way from the panel's top.
    const auto pixel = [&](int x, int y) {
        const std::size_t at = (std::size_t(y) * panel_width + x) * 2;
        return frame[at] << 8 | frame[at + 1];
    };
    // At 75 % the bar covers 240 of its 320 pixels: row 10 lies within it and row 300 beyond it,
    // where the black background shows.
    EXPECT_EQ(pixel(panel_width - 1, 10), 0xf800);
    EXPECT_EQ(pixel(panel_width - 1, 300), 0x0000);
}

TEST(Dashboard, AGraphOfValuesStandingStillDrawsTheSameOnceItsWindowIsFull)
{
    Theme theme;
    std::string error;
    ASSERT_TRUE(parse_theme("[[widget]]\nkind = \"graph\"\nx = 10\ny = 10\nwidth = 220\n"
                            "height = 60\nvalue = \"memory.percent\"\nhistory = \"10s\"\n"
                            "min = 0\nmax = 100\ncolour = \"#ffffff\"\n",
                            "t.toml", theme, error))
        << error;
    ValueRoots roots;
    // A recorded tree does not change, so memory.percent is the same at each sample and time alone
    // can alter the graph.
    roots.proc = std::string(DASHBOARD_TREES_DIR) + "/amd-desktop/proc";
    ValueSampler sampler = make_value_sampler(theme.values, theme.value_names, roots);
    PageDrawing drawing;
    // Samples a second apart as a loop wakes for them, a few milliseconds late each time.
    auto at = std::chrono::steady_clock::now();
    // The clock is moved on by hand, so sixteen seconds of history take no waiting.
    std::vector<PanelFrame> frames;
    for (int i = 0; i < 16; ++i) {
        // The steps run from 1000 to 1012 ms. A graph placing its points by their exact times
        // would shift them slightly from frame to frame, and the comparison below would fail.
        at += std::chrono::milliseconds(1000 + (i * 7) % 13);
        sample_values(sampler, at, std::chrono::system_clock::now());
        // The sample has to be recorded before drawing, or the newest point would be missing from
        // the frame.
        record_history(drawing, theme, sampler, at);
        frames.push_back(draw_page(theme, 0, sampler, drawing, at));
    }
    // Frames 3 and 4 span about 3 s and 4 s of a window of 10 s, so the line is still getting
    // longer.
    EXPECT_FALSE(frames[3] == frames[4]);  // the line still grows
    // Frame 11 has twelve samples behind it, spanning at least 11 s, so the window is full from
    // there on and each later frame must match it.
    for (int i = 12; i < 16; ++i) {
        EXPECT_TRUE(frames[i] == frames[11]) << i;
    }
}

// Each page fills the panel with one colour, so the colour tells which page is shown. A duration
// of an hour keeps a page from turning by itself during a test.
const std::string two_pages =
    "[[page]]\nduration = \"1h\"\n[[page.widget]]\nkind = \"box\"\nx = 0\ny = 0\nwidth = 240\n"
    "height = 320\ncolour = \"#ff0000\"\n"
    "[[page]]\nduration = \"1h\"\n[[page.widget]]\nkind = \"box\"\nx = 0\ny = 0\nwidth = 240\n"
    "height = 320\ncolour = \"#00ff00\"\n";

TEST(Dashboard, PagesTurnOnCommandsAndSignals)
{
    DashboardRun run("dashboard_pages");
    run.start_with(two_pages);
    ASSERT_TRUE(run.comes_to("red")) << run.said();
    ControlConnection control(run.socket);
    EXPECT_EQ(control.ask({"next"})["error"], "success");
    ASSERT_TRUE(run.comes_to("green"));
    json status = run.status();
    EXPECT_EQ(status["mode"], "dashboard");
    EXPECT_EQ(status["page"], 2);
    EXPECT_EQ(status["pages"], 2);
    // A command belonging to another mode gets an answer of its own, different from the one for
    // bad arguments.
    EXPECT_EQ(control.ask({"show", "/x.png"})["error"], "not taken in this mode");
    // The signal turns to the next page as the next command does; from the last page that is the
    // first one again.
    run.signal(SIGUSR2);
    ASSERT_TRUE(run.comes_to("red"));
    // A page by its number, as status tells it; one past the last is refused at once.
    EXPECT_EQ(control.ask({"page", "2"})["error"], "success");
    ASSERT_TRUE(run.comes_to("green"));
    EXPECT_EQ(run.status()["page"], 2);
    // One past the last page, a number below the first one, and a word that is no page's label.
    for (const json& page : {json("3"), json(0), json("two")}) {
        EXPECT_EQ(control.ask({"page", page})["error"], "invalid arguments") << page;
    }
    // The same command sent through run_send instead of the test's own connection, with its own
    // exit status.
    const SendRun sent = run_send({run.socket, "page", "1"});
    EXPECT_EQ(sent.status, 0) << sent.err;
    ASSERT_TRUE(run.comes_to("red"));
    EXPECT_EQ(control.ask({"pause"})["error"], "success");
    // Status is polled, because the reply to pause may come before the loop reports itself paused.
    EXPECT_TRUE(wait_until([&] { return run.status()["paused"] == true; }));
    EXPECT_EQ(control.ask({"quit"})["error"], "success");
    EXPECT_TRUE(run.ends(live_deadline));
    EXPECT_EQ(run.finish().status, 0);
}

// Within the dark hours the frame is dark and nothing is sampled; a wake lights it.
TEST(Dashboard, AWakeLightsTheFrameWithinTheDarkHours)
{
    DashboardRun run("dashboard_wake");
    // Noon lies within the blank hours given below, so the run starts out dark although its first
    // page is red.
    run.set_clock("12:00:00");
    run.start_with(two_pages, {"--blank", "11:00-13:00"});
    ASSERT_TRUE(run.comes_to("black")) << run.said();
    EXPECT_EQ(run.status()["dark"], true);
    ControlConnection control(run.socket);
    EXPECT_EQ(control.ask({"wake", "5m"})["error"], "success");
    ASSERT_TRUE(run.comes_to("red")) << run.said();
    EXPECT_EQ(run.status()["dark"], false);
    EXPECT_EQ(run.stop().status, 0);
}

TEST(Dashboard, AThemeEditedWhileItRunsIsDrawnAndABrokenEditKeepsTheLast)
{
    DashboardRun run("dashboard_edit");
    run.start_with(two_pages);
    ASSERT_TRUE(run.comes_to("red")) << run.said();
    // The new theme has a single page where the old one had two, so the page count checked further
    // down also shows which theme is in force.
    DashboardRun::write_aside(run.theme, "[[widget]]\nkind = \"box\"\nx = 0\ny = 0\n"
                                         "width = 240\nheight = 320\ncolour = \"#0000ff\"\n");
    ASSERT_TRUE(run.comes_to("blue")) << run.said();
    DashboardRun::write_aside(run.theme, "[[widget]]\nkind = \"box\"\ncolour = \"#0000zz\"\n");
    // Waiting for the message makes sure that the broken edit has been read; the checks after it
    // would otherwise pass before anything was tried.
    EXPECT_TRUE(run.says(run.theme + ":3:10: bad colour '#0000zz'"));
    EXPECT_EQ(run.status()["pages"], 1);
    EXPECT_EQ(run.last(), "blue");
    EXPECT_EQ(run.stop().status, 0);
}

TEST(Dashboard, ACommandDeclaredAsBeforeRunsOnAcrossAThemeEdited)
{
    DashboardRun run("dashboard_edit_command");
    // The command counts its runs, and tells the count once the test says so.
    const std::string runs = run.dir + "/runs", go = run.dir + "/go";
    // The command adds a line to runs, waits until the file go exists, then prints how many lines
    // there are. The hour in every and timeout keeps it from being started again or killed
    // meanwhile, so a second line could come only from a restart caused by the edit.
    const std::string command =
        "[command.runs]\nrun = [\"sh\", \"-c\", \"echo >> " + runs + "; until [ -e " + go +
        " ]; do sleep 0.01; done; wc -l < " + runs + "\"]\nevery = \"1h\"\ntimeout = \"1h\"\n";
    const auto box = [](const std::string& colour) {
        return "[[widget]]\nkind = \"box\"\nx = 0\ny = 0\nwidth = 240\nheight = 320\n"
               "colour = \"" + colour + "\"\n[[widget]]\nkind = \"text\"\nx = 4\ny = 300\n"
               "text = \"{command.runs}\"\n";
    };
    run.start_with(box("#ff0000") + command);
    ASSERT_TRUE(run.comes_to("red")) << run.said();
    // The command must be running under the first theme before the edit; were it first started by
    // the second theme, the test would show nothing.
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(runs); }));
    DashboardRun::write_aside(run.theme, box("#00ff00") + command);
    ASSERT_TRUE(run.comes_to("green")) << run.said();
    // Creates the empty file that releases the command, after green has shown that the edited
    // theme is in use.
    std::ofstream(go).close();
    ASSERT_TRUE(wait_until([&] { return !run.status()["values"]["command.runs"].is_null(); }));
    EXPECT_EQ(run.status()["values"]["command.runs"], 1);
    // One newline is one run: the command was carried over and not started again.
    EXPECT_EQ(read_text(runs), "\n");
    EXPECT_EQ(run.stop().status, 0);
}

TEST(Dashboard, AThemeWithAFaultEndsTheRunBeforeTheDisplayIsTouched)
{
    DashboardRun run("dashboard_fault");
    run.start_with("[[widget]]\nkind = \"box\"\nx = 0\ny = 0\nwidth = 10\nheight = 10\n"
                   "radius = \"big\"\n");
    const PanelRun ended = run.finish();
    EXPECT_EQ(ended.status, 2);
    // The whole of stderr is compared, so the fault is said once and nothing else is said with it.
    EXPECT_EQ(ended.err, run.theme + ":7:10: radius must be a whole number\n");
    // The recorded calls may include others, but none that opens a device.
    for (const PanelCall& call : ended.calls) {
        EXPECT_NE(call.call, "open");
    }
}

TEST(Dashboard, OptionsItDoesNotTakeEndWithStatus2BeforeTheDisplay)
{
    // No t.toml is written for these cases, and the expected messages speak of the options, so
    // these are refused before the theme is looked for.
    const struct {
        std::vector<std::string> args;
        std::string first_line;
    } cases[] = {
        {{"--dashboard", "t.toml", "--fit", "contain"},
         "panelshow: --fit does not go with --dashboard"},
        {{"--dashboard", "t.toml", "--slideshow", "x"},
         "panelshow: --slideshow does not go with --dashboard"},
        {{"--dashboard", "t.toml", "x.png"},
         "panelshow: --dashboard takes no FILE, but was given 'x.png'"},
    };
    for (const auto& c : cases) {
        const PanelRun run = run_on_panel(c.args);
        EXPECT_EQ(run.status, 2) << c.first_line;
        EXPECT_EQ(run.err, c.first_line + "\nTry 'panelshow --help' for more information.\n");
        // Stricter than the theme's fault above: here the panel must have recorded no call at all.
        EXPECT_TRUE(run.calls.empty()) << c.first_line;
    }
}

}  // namespace
