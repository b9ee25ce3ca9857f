// tazu-bench-rss: run a program and print its peak resident memory in KiB. With
// --term-after=MS first, the program is sent SIGTERM after that many ms (a long file on a
// device that plays in real time), and however it then ends counts as success.
//
// The kernel counts into a process's peak the memory of the process it was exec'd from, so
// the measuring parent must be small: this program links nothing beyond the C library's needs
// and touches no memory of its own, so the figure is the child's.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

extern char **environ;

int main(int argc, char **argv)
{
    long term_after_ms = -1;
    if (argc > 1 && strncmp(argv[1], "--term-after=", 13) == 0) {
        term_after_ms = strtol(argv[1] + 13, nullptr, 10);
        argv++;
        argc--;
    }
    if (argc < 2) {
        fprintf(stderr, "usage: tazu-bench-rss [--term-after=MS] PROGRAM [ARG]...\n");
        return 2;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's output would mix with the figure on standard output.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    if (posix_spawnp(&pid, argv[1], &actions, nullptr, argv + 1, environ) != 0) {
        fprintf(stderr, "tazu-bench-rss: cannot start %s\n", argv[1]);
        return 1;
    }
    if (term_after_ms >= 0) {
        timespec pause = {term_after_ms / 1000, term_after_ms % 1000 * 1000000};
        while (nanosleep(&pause, &pause) != 0) {
        }
        kill(pid, SIGTERM);
    }
    int status = 0;
    struct rusage ru {
    };
    if (wait4(pid, &status, 0, &ru) != pid)
        return 1;
    // Ended by the signal it was sent, however it says so (aplay exits with 1 on SIGTERM).
    const bool termed = term_after_ms >= 0 && (WIFEXITED(status) || WIFSIGNALED(status));
    if (!termed && (!WIFEXITED(status) || WEXITSTATUS(status) != 0)) {
        fprintf(stderr, "tazu-bench-rss: %s failed\n", argv[1]);
        return 1;
    }
    printf("{\"maxrss_kib\": %ld}\n", ru.ru_maxrss);
    return 0;
}
