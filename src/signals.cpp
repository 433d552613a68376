// signals.cpp -- every signal disposition the utility sets, in one list
#include "brantok.h"
#include "screen/screen.h"

#include <csignal>
#include <cstring>

static void end_run(int sig);
static void stop_run(int sig);
static void resume_run(int sig);

static const struct {
    int sig;
    void (*action)(int);
    bool held; // waits while the log is replaced
} dispositions[] = {
    // Interrupt, termination, hangup and quit end the run by that signal,
    // with the cursor restored or the transcript's row in progress written.
    {SIGINT, end_run, true},
    {SIGTERM, end_run, true},
    {SIGHUP, end_run, true},
    {SIGQUIT, end_run, true},
    // Ctrl-Z hands the shell a visible cursor; after fg the screen is drawn
    // again and the trim goes on where it was.
    {SIGTSTP, stop_run, true},
    {SIGCONT, resume_run, false},
    // Screen output is best effort: a reader that went away must not change
    // what the trim reports.
    {SIGPIPE, SIG_IGN, false},
    // A write past the file size limit then fails with EFBIG, a write failure
    // like any other, instead of killing the run with the cursor hidden.
    {SIGXFSZ, SIG_IGN, false},
    // Sent when someone opens a file the utility holds a lease on; by default
    // it would end the run.
    {SIGIO, SIG_IGN, false},
};

static sigset_t caught()
{
    sigset_t set;
    sigemptyset(&set);
    for (const auto &d : dispositions) {
        if (d.action != SIG_IGN)
            sigaddset(&set, d.sig);
    }
    return set;
}

static void set_action(int sig, void (*action)(int))
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = action;
    sa.sa_mask = caught(); // the handlers never run inside one another
    sa.sa_flags = SA_RESTART;
    sigaction(sig, &sa, nullptr);
}

static void end_run(int sig)
{
    if (screen_defer_signal(sig))
        return;
    screen_interrupted();
    // Blocked until this handler returns, then delivered with its own effect.
    signal(sig, SIG_DFL);
    raise(sig);
}

static void stop_run(int sig)
{
    if (screen_defer_signal(sig))
        return;
    screen_suspend();
    signal(SIGTSTP, SIG_DFL);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTSTP);
    sigprocmask(SIG_UNBLOCK, &stop, nullptr);
    raise(SIGTSTP); // the run stops here until continued
    set_action(SIGTSTP, stop_run);

    // The continue signal waits for this handler to return and redraws; in an
    // orphaned process group nothing stopped and none comes.
    sigset_t pending;
    sigpending(&pending);
    if (!sigismember(&pending, SIGCONT))
        screen_resume();
}

static void resume_run(int sig)
{
    if (screen_defer_signal(sig))
        return;
    screen_resume();
}

// set_signal_dispositions -- take over the signals in the list.  A signal
// that was ignored when the run started (nohup, a background job, trap '')
// was meant for someone else, and stays ignored.
void set_signal_dispositions()
{
    for (const auto &d : dispositions) {
        if (d.action != SIG_IGN) {
            struct sigaction before;
            if (sigaction(d.sig, nullptr, &before) == 0 && before.sa_handler == SIG_IGN)
                continue;
        }
        set_action(d.sig, d.action);
    }
}

static sigset_t before_hold;

// hold_signals -- from here until release_signals, the held signals wait.
void hold_signals()
{
    sigset_t hold;
    sigemptyset(&hold);
    for (const auto &d : dispositions) {
        if (d.held)
            sigaddset(&hold, d.sig);
    }
    sigprocmask(SIG_BLOCK, &hold, &before_hold);
}

void release_signals()
{
    sigprocmask(SIG_SETMASK, &before_hold, nullptr);
}
