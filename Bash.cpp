// Bash: the remote shell session, a sub-session of the core session that runs
// an owner's command and answers with its standard output. Commands run as
// child processes that the task polls, so the main loop never waits on one.

#include "Bash.h"

#include "Libs/strlib.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Libs/ComValue.h"
#include "Libs/Communication/ComMessage.h"
#include "Libs/LinkedList.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/StateMachineWorker.h"
#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "Libs/WAllocator.h"
#include "Libs/wCom/Client/CloudClientSession.h"
#include "Libs/wCom/wComSession.h"
#include "VeskCore.h"

namespace {

const char s_Tag[] = "Bash";

#define BASH_LOG(level, ...) VLOG(level, s_Tag, __VA_ARGS__)

constexpr size_t kInitialRoom = 1024;
// Bytes read from one command in one pass, so that a chatty command cannot
// hold the loop.
constexpr size_t kSliceBytes = 16384;

// One command: its process, its pipe and what it wrote so far.
struct BashJob {
    bool busy;          // the slot holds a command
    pid_t pid;          // the shell; 0 once reaped
    pid_t group;        // its process group, which outlives the shell
    int fd;             // read end of its standard output; -1 once closed
    char *text;         // output so far, NUL-terminated (WAllocator)
    size_t length;
    size_t room;
    uint64_t deadline;  // monotonic ms at which it is killed
    bool eof;           // the pipe reached its end
    bool killed;        // its process group was sent SIGKILL
    bool timedOut;      // killed for running too long
    bool truncated;     // killed for writing too much
    bool failed;        // memory ran out while collecting
    bool answer;        // an answer to request is due on the session
    ComMessage request; // the request's header, for the answer
};

// The one holder of the spawned session and of the running commands,
// allocated once.
struct BashHolder {
    wComSession *session;
    StateMachineTask *task;
    BashJob jobs[Bash_MAX_RUNNING];
};

BashHolder *s_Holder = nullptr;

json_t *ErrorReply(const char *text)
{
    return json_pack("{s:s}", "error", text);
}

// ---- one command ----------------------------------------------------------------

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void ExecChild(int outFd, const char *command, pid_t parent)
{
    // Its own process group, so that killing the group ends whatever the
    // command started in the foreground or the background as well.
    (void)setpgid(0, 0);
    // Should the worker die without ending it (the supervisor kills a silent
    // worker), the shell goes with it.
    (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
        _exit(127);
    sigset_t none;
    sigemptyset(&none);
    (void)sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    (void)sigaction(SIGPIPE, &dfl, nullptr);
    if (outFd != STDOUT_FILENO) {
        if (dup2(outFd, STDOUT_FILENO) < 0)
            _exit(127);
    }
    // Nothing to read: a command that waits for input ends at once.
    const int in = open("/dev/null", O_RDONLY);
    if (in >= 0 && in != STDIN_FILENO) {
        (void)dup2(in, STDIN_FILENO);
        (void)close(in);
    }
    // The worker's sockets, pipes and files stay the worker's.
#ifdef SYS_close_range
    if (syscall(SYS_close_range, 3u, ~0u, 0u) != 0)
#endif
    {
        for (int fd = 3; fd < 4096; fd++)
            (void)close(fd);
    }
    execl("/bin/sh", "sh", "-c", command, (char *)nullptr);
    _exit(127);
}

// Starts the command. Returns 0 (the job runs); -1 no memory (nothing
// started); -2 the pipe or the process could not be made.
int JobStart(BashJob *job, const char *command, uint64_t now)
{
    job->text = (char *)WAllocator_Alloc(kInitialRoom);
    if (!job->text)
        return -1;
    job->text[0] = '\0';
    job->length = 0;
    job->room = kInitialRoom;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        WAllocator_Free(job->text);
        job->text = nullptr;
        return -2;
    }
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        (void)close(fds[0]);
        (void)close(fds[1]);
        WAllocator_Free(job->text);
        job->text = nullptr;
        return -2;
    }
    if (pid == 0) {
        (void)close(fds[0]);
        ExecChild(fds[1], command, parent);
    }
    // Also here, so that the group exists before the first kill whatever
    // runs first.
    (void)setpgid(pid, pid);
    (void)close(fds[1]);
    const int flags = fcntl(fds[0], F_GETFL);
    (void)fcntl(fds[0], F_SETFL, (flags < 0 ? 0 : flags) | O_NONBLOCK);
    job->pid = pid;
    job->group = pid;
    job->fd = fds[0];
    job->deadline = now + Bash_TIMEOUT_MS;
    job->eof = job->killed = job->timedOut = job->truncated = job->failed = false;
    job->busy = true;
    return 0;
}

void JobCloseFd(BashJob *job)
{
    if (job->fd >= 0) {
        (void)close(job->fd);
        job->fd = -1;
    }
}

void JobKill(BashJob *job)
{
    if (!job->killed) {
        // The shell may have ended while what it started in the background
        // still holds the pipe: the group is ended all the same.
        if (job->group > 0)
            (void)kill(-job->group, SIGKILL);
        if (job->pid > 0)
            (void)kill(job->pid, SIGKILL);
    }
    job->killed = true;
    // A background process of the command that left the group may still hold
    // the pipe: its output is not waited for.
    JobCloseFd(job);
}

void JobReap(BashJob *job, bool wait)
{
    if (job->pid <= 0)
        return;
    int status = 0;
    pid_t r;
    do {
        r = waitpid(job->pid, &status, wait ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == job->pid || (r < 0 && errno == ECHILD))
        job->pid = 0;
}

// Appends what the pipe holds now (at most one slice).
void JobCollect(BashJob *job)
{
    char chunk[4096];
    size_t taken = 0;
    while (job->fd >= 0 && taken < kSliceBytes) {
        const ssize_t n = read(job->fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                job->eof = true;
                JobCloseFd(job);
            }
            return;
        }
        if (n == 0) {
            job->eof = true;
            JobCloseFd(job);
            return;
        }
        taken += (size_t)n;
        size_t keep = (size_t)n;
        if (job->length + keep > Bash_MAX_OUTPUT) {
            keep = Bash_MAX_OUTPUT - job->length;
            job->truncated = true;
        }
        while (job->length + keep + 1 > job->room) {
            void *block = job->text;
            if (WAllocator_Realloc(&block, job->length + 1, job->room * 2) != 0) {
                job->failed = true;
                JobKill(job);
                return;
            }
            job->text = (char *)block;
            job->room *= 2;
        }
        std::memcpy(job->text + job->length, chunk, keep);
        job->length += keep;
        job->text[job->length] = '\0';
        if (job->truncated) {
            JobKill(job);
            return;
        }
    }
}

// One step of a command. Returns true when it has ended (reaped, and its
// output complete or given up).
bool JobStep(BashJob *job, uint64_t now)
{
    JobCollect(job);
    if (!job->killed && now >= job->deadline) {
        job->timedOut = true;
        JobKill(job);
    }
    JobReap(job, false);
    return job->pid == 0 && (job->eof || job->killed);
}

// Kills a command that is still running and frees the slot.
void JobRelease(BashJob *job)
{
    if (job->pid > 0 || (job->fd >= 0 && !job->eof)) {
        JobKill(job);
        JobReap(job, true);  // SIGKILL cannot be held off: this is short
    }
    JobCloseFd(job);
    WAllocator_Free(job->text);
    std::memset(job, 0, sizeof *job);
    job->fd = -1;
}

// ---- answers ---------------------------------------------------------------------

// The session still is a child of the core session (the core may have
// ended it meanwhile).
bool SessionAlive(void)
{
    wComSession *core = g_VeskCore.session ? g_VeskCore.session->session : nullptr;
    if (!s_Holder || !s_Holder->session || !core)
        return false;
    for (LinkedListNode *n = core->children.first; n; n = n->next)
        if (n->item == s_Holder->session)
            return true;
    return false;
}

// {"code", "data"} for an ended command.
json_t *AnswerOf(BashJob *job)
{
    int code = 0;
    json_t *data;
    if (job->failed) {
        code = 1;
        data = ErrorReply("Failed to run command");
    } else {
        strMakeValidUtf8(job->text, job->length);
        json_t *output = json_stringn(job->text, job->length);
        if (job->timedOut) {
            code = 1;
            data = json_pack("{s:s,s:o}", "error", "Command timed out", "output", output);
        } else if (job->truncated) {
            data = json_pack("{s:s,s:o,s:b}", "status", "ok", "output", output, "truncated", 1);
        } else {
            data = json_pack("{s:s,s:o}", "status", "ok", "output", output);
        }
    }
    if (!data)
        return nullptr;
    return json_pack("{s:i,s:o}", "code", code, "data", data);
}

void SendAnswer(BashJob *job)
{
    if (!SessionAlive()) {
        if (s_Holder)
            s_Holder->session = nullptr;
        BASH_LOG(VLOG_WRN, "Bash: the session ended before a command's answer");
        return;
    }
    wComSession *session = s_Holder->session;
    json_t *answer = AnswerOf(job);
    if (!answer) {
        BASH_LOG(VLOG_ERR, "Bash: no memory for a command's answer");
        return;
    }
    ComMessage *response = nullptr;
    int r = wComSession_CreateReponseJSONMessage(session, answer, &job->request, &response);
    json_decref(answer);
    if (r != 0 || !response) {
        BASH_LOG(VLOG_ERR, "Bash: the answer could not be made: %i", r);
        return;
    }
    // The output goes back as encrypted as the command came, or not at all.
    if (job->request.cryptography.AES_Decrypted && !session->encryptedSession &&
        !wComSession_Encrypt_ReplySession(session, response)) {
        BASH_LOG(VLOG_WRN, "Bash: the encrypted session of a command ended before its answer");
        wComSession_DestroyMessage(session, response);
        return;
    }
    r = wComSession_SendMessage(session, response, 2000, 1, nullptr, nullptr);
    if (r != 0) {
        BASH_LOG(VLOG_ERR, "Bash: the answer could not be sent: %i", r);
        wComSession_DestroyMessage(session, response);
    }
}

// Keeps the request's header (addresses, id, method and how it was
// protected) for the answer; no body.
void KeepRequest(BashJob *job, const ComMessage *m)
{
    ComMessage_Clear(&job->request);
    ComMessage_Set(&job->request, m);
}

int Task(StateMachineTask *, uint64_t now)
{
    (void)Bash_Work(now);
    return 0;
}

}  // namespace

// ---- life cycle -------------------------------------------------------------

int Bash_Init(void)
{
    if (s_Holder && s_Holder->session)
        return 1;
    if (!s_Holder) {
        s_Holder = (BashHolder *)WAllocator_Calloc(sizeof(BashHolder));
        if (!s_Holder)
            return -1;
        for (BashJob &job : s_Holder->jobs)
            job.fd = -1;
    }
    ComValue name;
    ComValue_Clear(&name);
    const ComValue *parsed = ComValue_QuickParse(Bash_CHANNEL);
    if (parsed)
        name = *parsed;
    wComSession *session = nullptr;
    const int r = VeskCore_SpawnSession(&name, Bash_SESSION_TYPE, &session);
    if (r != 0 || !session) {
        BASH_LOG(VLOG_WRN, "Bash_Init: VeskCore_SpawnSession failed: %i", r);
        return 0;
    }
    wComSession_SetJSONHandler(session, s_Holder, Bash_MessageReceived);
    s_Holder->session = session;
    if (!s_Holder->task) {
        s_Holder->task = StateMachineWorker_CreateTask(nullptr, Task, Bash_TASK_NAME, nullptr);
        if (!s_Holder->task)
            BASH_LOG(VLOG_ERR, "Bash_Init: StateMachineWorker_CreateTask failed");
    }
    return 0;
}

void Bash_Dispose(void)
{
    if (!s_Holder)
        return;
    for (BashJob &job : s_Holder->jobs)
        if (job.busy)
            JobRelease(&job);
    if (s_Holder->task)
        StateMachineWorker_DeleteTask(s_Holder->task);
    s_Holder->task = nullptr;
    // The session belongs to the core session and ends with it; only the
    // pointer is forgotten, so that a later Bash_Init spawns afresh.
    s_Holder->session = nullptr;
}

// ---- running ----------------------------------------------------------------

char *Bash_Run(const char *command)
{
    if (!command)
        return nullptr;
    BashJob job;
    std::memset(&job, 0, sizeof job);
    job.fd = -1;
    const int r = JobStart(&job, command, SystemMonotonicMS(nullptr));
    if (r != 0) {
        if (r == -2)
            BASH_LOG(VLOG_ERR, "Bash_Run: the command could not be started: %i", errno);
        return nullptr;
    }
    while (!JobStep(&job, SystemMonotonicMS(nullptr))) {
        if (job.fd >= 0) {
            struct pollfd p = {job.fd, POLLIN, 0};
            (void)poll(&p, 1, 50);
        } else {
            (void)poll(nullptr, 0, 5);  // the pipe is done; the shell is ending
        }
    }
    if (job.failed) {
        WAllocator_Free(job.text);
        return nullptr;
    }
    strMakeValidUtf8(job.text, job.length);
    return job.text;
}

int Bash_Work(uint64_t now)
{
    if (!s_Holder)
        return 0;
    int running = 0;
    for (BashJob &job : s_Holder->jobs) {
        if (!job.busy)
            continue;
        if (!JobStep(&job, now)) {
            running++;
            continue;
        }
        if (job.answer)
            SendAnswer(&job);
        JobRelease(&job);
    }
    return running;
}

// ---- the session --------------------------------------------------------------

int Bash_MessageReceived(void *, ComMessage *message, json_t *body, json_t **reply, uint64_t now)
{
    if (!message)
        return -1;
    if (!message->cryptography.RSA_Decrypted && !message->cryptography.AES_Decrypted) {
        ComMessage_Print("Bash: Received message not decrypted!", message);
        return -1;
    }
    if (message->method.type != ComValue_Type_STRING)
        return -1;
    const char *method = message->method.value.string;
    if (std::strcmp(method, "status") == 0) {
        if (reply)
            *reply = json_pack("{s:s}", "status", "ok");
        return 1;
    }
    if (std::strcmp(method, "run") != 0)
        return 0;
    if (OwnerTrust_AuthorizeMessage(message, 1) != 1)
        return -403;
    json_t *cmd = json_is_object(body) ? json_object_get(body, "cmd") : nullptr;
    if (!json_is_string(cmd)) {
        if (reply)
            *reply = ErrorReply("Missing 'cmd' parameter");
        return 1;
    }
    // The answer can only come back through the session, collected by the task.
    BashJob *job = nullptr;
    if (s_Holder && s_Holder->session && s_Holder->task) {
        for (BashJob &j : s_Holder->jobs)
            if (!j.busy) {
                job = &j;
                break;
            }
        if (!job) {
            if (reply)
                *reply = ErrorReply("Too many commands running");
            return 1;
        }
    }
    if (!job || JobStart(job, json_string_value(cmd), now) != 0) {
        if (job)
            BASH_LOG(VLOG_ERR, "Bash: a command could not be started");
        if (reply)
            *reply = ErrorReply("Failed to run command");
        return 1;
    }
    KeepRequest(job, message);
    job->answer = message->type == ComMessage_Type_Request;
    // The answer follows when the command ends.
    return 0;
}
