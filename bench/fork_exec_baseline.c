/* The CGI benchmark's baseline: how many times per second this machine can
 * start a CGI program and collect its output with nothing of a web server
 * around it.  Each of WORKERS threads repeats what CivetWeb does for one CGI
 * request, minus the HTTP: three pipes, fork, in the child a process group,
 * chdir to the program's folder, the pipes on 0, 1 and 2 and execle with a
 * CGI environment; in the parent the program's standard input closed (a GET
 * has no body), its standard output and error read to their end, and
 * waitpid.  The program, its folder and the environment's size are those of
 * the benchmark's CGI request, so the difference to a server's figure is
 * what the server adds: accepting, parsing, the reply and its own threads.
 *
 *   fork_exec_baseline PROGRAM WORKERS SECONDS   prints "<execs per second>"
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static const char *program;
static char folder[4096];
static double deadline;

/* The variables CivetWeb gives a GET of the benchmark's program. */
static char *environment[] = {
    "SERVER_NAME=127.0.0.1", "SERVER_ROOT=/tmp", "DOCUMENT_ROOT=/tmp",
    "SERVER_SOFTWARE=CivetWeb/1.16", "GATEWAY_INTERFACE=CGI/1.1", "SERVER_PROTOCOL=HTTP/1.1",
    "REDIRECT_STATUS=200", "SERVER_PORT=8080", "REQUEST_METHOD=GET", "REMOTE_ADDR=127.0.0.1",
    "REMOTE_PORT=40000", "REQUEST_URI=/hello.cgi", "LOCAL_URI=/hello.cgi",
    "LOCAL_URI_RAW=/hello.cgi", "SCRIPT_NAME=/hello.cgi", "SCRIPT_FILENAME=/tmp/hello.cgi",
    "PATH_TRANSLATED=/tmp/hello.cgi", "HTTPS=off", "PATH=/sbin:/bin:/usr/sbin:/usr/bin",
    "HTTP_HOST=127.0.0.1:8080", "HTTP_USER_AGENT=wrk", "HTTP_CONNECTION=close", NULL};

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

static void drain(int fd) {
    char buffer[4096];
    for (;;) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got > 0 || (got < 0 && errno == EINTR)) continue;
        break;
    }
    close(fd);
}

/* One CGI run; 0 when the program ran and ended with status 0. */
static int run_once(void) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        if (chdir(folder) == 0 && dup2(in[0], 0) == 0 && dup2(out[1], 1) == 1 && dup2(err[1], 2) == 2) {
            execle(program, program, (char *)NULL, environment);
        }
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    close(in[1]);
    if (pid < 0) {
        close(out[0]);
        close(err[0]);
        return -1;
    }
    setpgid(pid, pid);
    drain(out[0]);
    drain(err[0]);
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
}

static void *worker(void *count) {
    while (now() < deadline) {
        if (run_once() != 0) {
            fprintf(stderr, "fork_exec_baseline: %s did not run\n", program);
            exit(1);
        }
        ++*(long *)count;
    }
    return NULL;
}

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s PROGRAM WORKERS SECONDS\n", argv[0]);
        return 2;
    }
    program = argv[1];
    char *path = strdup(program);
    snprintf(folder, sizeof folder, "%s", dirname(path));
    free(path);
    int workers = atoi(argv[2]);
    pthread_t threads[64];
    long counts[64] = {0};
    if (workers < 1 || workers > 64) return 2;
    double start = now();
    deadline = start + atof(argv[3]);
    for (int i = 0; i < workers; ++i) pthread_create(&threads[i], NULL, worker, &counts[i]);
    long total = 0;
    for (int i = 0; i < workers; ++i) {
        pthread_join(threads[i], NULL);
        total += counts[i];
    }
    printf("%.1f\n", total / (now() - start));
    return 0;
}
