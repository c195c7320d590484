// Values from commands' output: each command runs with no shell, never twice at once, in its own
// process group (a timeout ends what it started too), holding no descriptor of ours but the
// pipe of its output. Nothing here waits: the loop polls the pipes and the pidfds.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "dashboard/sampler_state.h"

// POSIX leaves this declaration to the program. It is handed to posix_spawnp so that commands
// inherit our environment.
extern char** environ;

namespace {

// A command's output is cut here: a value is one line or one field.
constexpr std::size_t longest_output = 64 * 1024;
// Without a pidfd, how often a command that closed its output is looked at until it ends.
constexpr std::chrono::milliseconds reap_check{20};

std::string seconds_text(std::chrono::milliseconds duration)
{
    // Whole seconds are told as such: 2000 gives "2 s", 1500 gives "1500 ms".
    const auto count = duration.count();
    return count % 1000 == 0 ? std::to_string(count / 1000) + " s" : std::to_string(count) + " ms";
}

// The field at `path` ("main.temp", "list.0.dt") of a JSON text.
std::optional<Value> json_field(const std::string& text, const std::string& path, std::string& why)
{
    // With exceptions turned off, bad JSON comes back as a discarded value, tested next.
    const nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
    if (document.is_discarded()) {
        why = "its output is not JSON";
        return std::nullopt;
    }
    const nlohmann::json* node = &document;
    std::size_t at = 0;
    // The end of the path counts as a last dot. For "main.temp", the first key is "main" and at
    // becomes 5; no further dot is found, so the key is "temp" and at becomes 10, past the size of
    // 9, which ends the loop.
    while (at <= path.size()) {
        const std::size_t dot = std::min(path.find('.', at), path.size());
        const std::string key = path.substr(at, dot - at);
        at = dot + 1;
        if (node->is_object() && node->contains(key)) {
            node = &(*node)[key];
        } else if (node->is_array() && !key.empty() &&
                   key.find_first_not_of("0123456789") == std::string::npos && key.size() < 10 &&
                   std::stoul(key) < node->size()) {
            node = &(*node)[std::stoul(key)];
        } else {
            why = "its output has no field " + path;
            return std::nullopt;
        }
    }
    if (node->is_number()) {
        return Value{true, node->get<double>(), node->dump()};
    }
    if (node->is_string()) {
        return value_from_text(node->get<std::string>());
    }
    if (node->is_null()) {
        why = "its field " + path + " is null";
        return std::nullopt;
    }
    // What is left is a boolean, an array or an object, taken as its JSON text, such as "true".
    return value_from_text(node->dump());
}

void start(CommandRun& run, SteadyTime now, SamplerState& state)
{
    const std::string name = "command." + run.declaration.name;
    // Set before anything can fail, so a command that cannot start waits for its next turn and is
    // not tried at each pass. The period counts from start to start.
    run.started_once = true;
    run.next_run = now + run.declaration.every;
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        set_unreadable(state, name, std::string("no pipe for it: ") + std::strerror(errno));
        return;
    }
    // The pipe reads as ended only once every copy of its write end is closed, so ours stays local
    // to this function and only the read end is kept in run.
    Descriptor read_end(ends[0]), write_end(ends[1]);
    // Ours alone does not wait: the command's end blocks as any standard output does.
    fcntl(read_end.fd, F_SETFL, O_NONBLOCK);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    // These actions are carried out in the order added: the write end must become standard output
    // before the last one closes every descriptor above standard error.
    posix_spawn_file_actions_adddup2(&actions, write_end.fd, STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    // It starts with no signal blocked nor ignored, whatever the loop does with its own.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    // Group 0 means a new group numbered as the child's pid, which is what lets kill(-run.pid)
    // reach the command's own children too.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    std::vector<char*> argv;
    // The pointers lead into the declaration's strings, which outlive the call; the list has to
    // end with a null.
    for (std::string& word : run.declaration.argv) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp returns its error and need not set errno, so the message is made from the
    // result. An empty command never gets as far as the call.
    const int failed = run.declaration.argv.empty()
                           ? EINVAL
                           : posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (failed != 0) {
        set_unreadable(state, name, (run.declaration.argv.empty() ? std::string("nothing to run")
                                                                  : run.declaration.argv[0]) +
                                        " cannot run: " + std::strerror(failed));
        return;
    }
    // A pid of 0 or more marks the run as under way, so it is stored only after a successful
    // start.
    run.pid = pid;
    run.output = std::move(read_end);
    // Where no pidfd can be had this holds -1, and next_value_deadline falls back on reap_check.
    run.exit_file.reset(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    run.written.clear();
    run.too_long = false;
    run.started = now;
}

// Takes in what the command wrote; closes the pipe at its end, or when there is too much.
void read_output(CommandRun& run)
{
    char chunk[8192];
    // Reads until the pipe is empty, closed or over the limit. The read end has to be
    // non-blocking, or this would hold up the loop. An error other than EINTR or EAGAIN counts as
    // the end of the output.
    while (run.output.fd >= 0) {
        const ssize_t got = read(run.output.fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 && errno == EAGAIN) {
            return;
        }
        if (got <= 0) {
            run.output.reset();
            return;
        }
        // Takes only what still fits: with 60 KiB held and 8 KiB read, 4 KiB is added. The
        // difference cannot go below zero, as reaching the limit closes the pipe and ends the
        // loop.
        run.written.append(chunk, std::min<std::size_t>(static_cast<std::size_t>(got),
                                                         longest_output - run.written.size()));
        if (run.written.size() >= longest_output) {
            run.too_long = true;
            run.output.reset();
            kill(-run.pid, SIGKILL);
        }
    }
}

// The value of a command that has ended with `status`.
bool finish(CommandRun& run, int status, SamplerState& state)
{
    const std::string name = "command." + run.declaration.name;
    // Marks the run as idle, so that run_commands may start it again, even in the same pass.
    run.pid = -1;
    run.output.reset();
    run.exit_file.reset();
    const std::string& program = run.declaration.argv[0];
    // Output that was cut can still give a value when only its first line is wanted and that line
    // is complete; cut JSON cannot. The status is then ignored below, since it may only tell of
    // our own SIGKILL.
    if (run.too_long && (run.declaration.json.size() || run.written.find('\n') == std::string::npos)) {
        return set_unreadable(state, name, program + " wrote more than 64 KiB");
    }
    if (!run.too_long && WIFSIGNALED(status)) {
        return set_unreadable(state, name, program + " was killed by signal " +
                                               std::to_string(WTERMSIG(status)));
    }
    if (!run.too_long && WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        return set_unreadable(state, name, program + " exited with status " +
                                               std::to_string(WEXITSTATUS(status)));
    }
    if (run.declaration.json.empty()) {
        // Only the first line counts; without a newline, find returns npos and substr takes the
        // whole text.
        return set_value(state, name,
                         value_from_text(std::string_view(run.written).substr(0, run.written.find('\n'))));
    }
    std::string why;
    if (auto value = json_field(run.written, run.declaration.json, why)) {
        return set_value(state, name, std::move(*value));
    }
    return set_unreadable(state, name, program + ": " + why);
}

}  // namespace

void make_command_runs(SamplerState& state)
{
    for (const CommandDeclaration& declaration : state.declarations.commands) {
        CommandRun run;
        run.declaration = declaration;
        state.commands.push_back(std::move(run));
    }
}

// One pass over the commands: take in output, collect what has ended, stop what is over its time,
// then start what is due.
bool run_commands(SamplerState& state, SteadyTime now)
{
    bool changed = false;
    for (CommandRun& run : state.commands) {
        if (run.pid >= 0) {
            read_output(run);
            // Waiting begins only once the pipe is closed, so no output is lost when a command
            // exits. On ECHILD the status stays 0, which finish reads as a normal exit.
            int status = 0;
            // ECHILD: a SIGCHLD ignored in the process reaps children itself.
            const pid_t reaped = run.output.fd < 0 ? waitpid(run.pid, &status, WNOHANG) : 0;
            if (reaped == run.pid || (reaped < 0 && errno == ECHILD)) {
                changed |= finish(run, status, state);
            } else if (now >= run.started + run.declaration.timeout) {
                // The group is killed before the wait, so the blocking waitpid has little to wait
                // for.
                kill(-run.pid, SIGKILL);
                waitpid(run.pid, &status, 0);
                run.too_long = false;
                // Called to clear the pid and descriptors; what it sets gives way at once to the
                // timeout message.
                finish(run, status, state);
                changed |= set_unreadable(state, "command." + run.declaration.name,
                                          run.declaration.argv[0] + " took more than " +
                                              seconds_text(run.declaration.timeout));
            }
        }
        // Not an else: a command that has just ended and is already due starts again in this pass.
        if (run.pid < 0 && (!run.started_once || now >= run.next_run)) {
            start(run, now, state);
        }
    }
    return changed;
}

void take_over_commands(SamplerState& next, SamplerState& previous)
{
    for (CommandRun& run : next.commands) {
        for (CommandRun& before : previous.commands) {
            // Only an identical declaration is taken over, together with its process, its pipe and
            // the time of its next run. Each earlier run is emptied once taken, so it serves one
            // new run at most.
            if (before.declaration == run.declaration && before.started_once) {
                run = std::move(before);
                before = CommandRun{};  // nothing left running for `previous` to end
                const std::string name = "command." + run.declaration.name;
                // The last value comes along too, so it stays on show until the command's next
                // result.
                if (const auto slot = previous.slots.find(name); slot != previous.slots.end()) {
                    next.slots[name] = slot->second;
                }
                break;
            }
        }
    }
}

void end_command_runs(SamplerState& state)
{
    for (CommandRun& run : state.commands) {
        if (run.pid >= 0) {
            kill(-run.pid, SIGKILL);
            // The wait collects the killed child, which would otherwise stay a zombie; the pid of
            // -1 then makes a second call do nothing.
            waitpid(run.pid, nullptr, 0);
            run.pid = -1;
        }
    }
}

// One descriptor at most for each command: its pipe while open, then its pidfd, which becomes
// readable when the process ends. The list changes as commands run, so it has to be asked for
// again before each poll.
std::vector<int> value_descriptors(const ValueSampler& sampler)
{
    std::vector<int> descriptors;
    for (const CommandRun& run : sampler.state->commands) {
        if (run.output.fd >= 0) {
            descriptors.push_back(run.output.fd);
        } else if (run.exit_file.fd >= 0) {
            descriptors.push_back(run.exit_file.fd);
        }
    }
    return descriptors;
}

bool values_ready(ValueSampler& sampler, std::chrono::steady_clock::time_point now)
{
    const bool changed = run_commands(*sampler.state, now);
    say_unreadable(*sampler.state);
    return changed;
}

std::optional<std::chrono::steady_clock::time_point> next_value_deadline(const ValueSampler& sampler)
{
    std::optional<SteadyTime> soonest;
    const auto consider = [&](SteadyTime when) {
        if (!soonest || when < *soonest) {
            soonest = when;
        }
    };
    for (const CommandRun& run : sampler.state->commands) {
        if (run.pid < 0) {
            // A command never started is due at the clock's epoch, long past, so the loop comes
            // round at once.
            consider(run.started_once ? run.next_run : SteadyTime{});
            continue;
        }
        consider(run.started + run.declaration.timeout);
        // With the pipe closed and no pidfd there is nothing to poll, so the loop is woken by time
        // alone.
        if (run.output.fd < 0 && run.exit_file.fd < 0) {
            consider(std::chrono::steady_clock::now() + reap_check);
        }
    }
    return soonest;
}
