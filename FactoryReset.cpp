// FactoryReset: the controller's part of the factory reset. Clears ownership
// with the controller module's consent, hands over to the microcontroller
// phase, and finally starts the embedded reset script detached from "/tmp".
#include "FactoryReset.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "Libs/File.h"
#include "Libs/Hardware/FactoryResetMcu.h"
#include "Libs/Hardware/Hardware.h"
#include "Libs/Linux/StatusLed.h"
#include "Libs/OwnerTrust/OwnerTrust.h"
#include "Libs/Platform.h"
#include "Libs/SystemTime.h"
#include "Libs/VLog/VLog.h"
#include "VeskCore.h"

namespace {

// The microcontroller phase with the hardware object given or, by default,
// the one that exists when the reset starts.
void McuPhaseStart(void *hardware, uint64_t now, FactoryReset_DoneCallback done)
{
    FactoryResetMcu_Start(hardware ? static_cast<Hardware *>(hardware) : g_Hardware, now, done);
}

}  // namespace

FactoryReset_Phases g_FactoryReset_Phases = {nullptr, nullptr, McuPhaseStart, nullptr};
const char *g_FactoryReset_ScriptOverride = nullptr;
const char FactoryReset_Tag[] = "FactoryReset";

namespace {

const char *const s_Tag = FactoryReset_Tag;

#define RESET_LOG(level, ...) VLOG(level, s_Tag, __VA_ARGS__)

const char kNoTrust[] = "ownership and trust are not in this build";
const char kNoHardware[] = "local hardware, display and microcontroller are not in this build";

// Descriptors above this are not looked at when the launcher closes them.
constexpr rlim_t kMaxDescriptors = 65536;

// The reset script. It runs as root, detached, after the controller has
// handed over; every step goes on after a failure of an earlier one.
const char kScript[] = R"SH(#!/bin/sh
# Factory reset of the unit, started by the controller from /tmp because the
# controller's own card is formatted here. Steps go on after failures.

# The controller's working directory is the card, which is unmounted below.
cd / || exit 1
# The keep archive holds the unit's keys: nobody else may read it.
umask 077

KEEP="etc/vesk etc/wrap.key etc/sysupgrade.conf usr/bin/UpdateSoftware usr/bin/UpdateOS"
ARCHIVE=/tmp/vesk-factory-keep.tgz
LED=22
CARD=/mnt/Vesk
PART=/dev/sda1

say() {
	logger -t vesk-factory-reset "$*" 2>/dev/null
	echo "vesk-factory-reset: $*" >/dev/console 2>/dev/null
}

led() {
	echo "$1" >"/sys/class/gpio/gpio$LED/value" 2>/dev/null
}

# Red LED on.
echo "$LED" >/sys/class/gpio/export 2>/dev/null
echo out >"/sys/class/gpio/gpio$LED/direction" 2>/dev/null
led 1

# The keep set, saved while the OS overlay is still intact.
present=""
for p in $KEEP; do
	if [ -e "/$p" ]; then
		present="$present $p"
	fi
done
present="${present# }"
rm -f "$ARCHIVE"
if [ -n "$present" ]; then
	# shellcheck disable=SC2086 # the list is split into its paths on purpose
	tar czf "$ARCHIVE" -C / $present 2>/dev/null
fi
if [ -s "$ARCHIVE" ]; then
	say "keep set saved ($present)"
else
	say "keep set NOT saved, the OS overlay will not be reset"
	rm -f "$ARCHIVE"
fi

# Stop the controller and whatever is left of it.
say "stopping controller"
/etc/init.d/VeskController stop >/dev/null 2>&1
n=0
while [ "$n" -lt 15 ] && pgrep VeskCore >/dev/null 2>&1; do
	sleep 1
	n=$((n + 1))
done
killall -s SIGKILL VeskCoreHealth VeskController >/dev/null 2>&1

# Free and unmount the card.
sync
fuser -km "$CARD" >/dev/null 2>&1
sleep 1
if ! umount "$CARD" 2>/dev/null; then
	sleep 2
	if ! umount "$CARD" 2>/dev/null; then
		umount -l "$CARD" 2>/dev/null
	fi
fi
sleep 1

# Format the card.
say "formatting $PART"
formatted=0
if out=$(mkfs.ext4 -F -L Vesk "$PART" 2>&1); then
	formatted=1
else
	say "mkfs: $out"
	sleep 3
	if out=$(mkfs.ext4 -F -F -L Vesk "$PART" 2>&1); then
		formatted=1
	fi
fi

if [ "$formatted" -eq 1 ]; then
	mkdir -p "$CARD"
	# Only a mounted card gets the program file: otherwise it would land in
	# the root file system's folder under the mount point.
	if mount -t ext4 "$PART" "$CARD"; then
		cp /usr/bin/VeskController "$CARD/VeskController"
		chmod +x "$CARD/VeskController"
		rm -rf "$CARD/lost+found"
		sync
		umount "$CARD"
		say "card formatted, shipped binary restored"
	else
		say "card formatted, but it did not mount: the shipped binary was not restored (firstRun.sh installs it on the next boot)"
	fi
else
	say "mkfs failed: $out (the card is left as it is, firstRun.sh retries on the next boot)"
	led 0
fi

# Reset the OS overlay, staging the keep set for the next boot.
if [ -s "$ARCHIVE" ]; then
	say "resetting the OS overlay"
	if jffs2reset -y >/dev/null 2>&1; then
		cp "$ARCHIVE" /overlay/sysupgrade.tgz
		sync
		if [ -s /overlay/sysupgrade.tgz ]; then
			say "overlay reset, keep set staged for the next boot"
		else
			say "keep set could NOT be staged, the identity will be lost"
		fi
	else
		say "jffs2reset failed, OS settings are left as they are"
	fi
fi

say "done, rebooting"
sync
sleep 1
reboot
)SH";

// Writes all of the text, going on after partial writes and interruptions.
// Returns 0, or the error number.
int WriteAll(int fd, const char *text, size_t length)
{
    while (length > 0) {
        ssize_t n = write(fd, text, length);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno ? errno : EIO;
        }
        if (n == 0)
            return EIO;
        text += n;
        length -= (size_t)n;
    }
    return 0;
}

// The detached grandchild: clean standard streams, no inherited descriptor
// but the pipe's write end, default signals, then the shell. Never returns.
[[noreturn]] void RunShell(const char *shell, const char *script, const char *devNull, int reportFd)
{
    int error = 0;
    int null = open(devNull, O_RDWR);
    if (null < 0) {
        error = errno;
    } else {
        for (int fd = 0; fd < 3; fd++)
            if (null != fd && dup2(null, fd) < 0 && error == 0)
                error = errno;
        if (null > 2 && null != reportFd)
            close(null);
    }
    if (error == 0) {
        struct rlimit limit;
        rlim_t top = kMaxDescriptors;
        if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
            limit.rlim_cur < top)
            top = limit.rlim_cur;
        for (rlim_t fd = 3; fd < top; fd++)
            if ((int)fd != reportFd)
                close((int)fd);

        for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE, SIGCHLD})
            signal(sig, SIG_DFL);
        sigset_t all;
        sigemptyset(&all);
        sigprocmask(SIG_SETMASK, &all, nullptr);

        char *const argv[] = {const_cast<char *>("sh"), const_cast<char *>(script), nullptr};
        execv(shell, argv);
        error = errno;
    }
    unsigned char byte = (unsigned char)(error != 0 ? error : 1);
    ssize_t ignored = write(reportFd, &byte, 1);
    (void)ignored;
    _exit(127);
}

}  // namespace

const char *FactoryReset_ScriptText(void)
{
    return kScript;
}

// ---- the reset ------------------------------------------------------------------------------

int VeskController_FactoryReset(void *context, int presses, uint64_t durationMs)
{
    (void)context;
    (void)presses;
    (void)durationMs;
    FactoryReset_Phases &phases = g_FactoryReset_Phases;

    // 1. Only the registered controller module may allow it; without one
    // there is nobody to ask, and nothing is reset.
    const int allowed = phases.moduleAllows ? phases.moduleAllows() : OwnerTrust_Module_ResetAllowed();
    if (allowed != 1) {
        RESET_LOG(VLOG_WRN, "Factory reset refused by the module");
        StatusLed_Set(0, StatusLed_Mode_Blink5Hz);
        return -1;
    }

    // 2. From here there is no way back.
    if (phases.setResetInProgress)
        phases.setResetInProgress();
    else
        RESET_LOG(VLOG_INF, "Factory reset: ControllerEnroll_SetResetInProgress skipped — %s", kNoTrust);

    // 3. An open enrollment window would enroll into the trust being cleared.
    if (OwnerTrust_UM_IsOpen() == 1)
        OwnerTrust_UM_Close(2);

    // 4. Ownership and trust.
    int r = OwnerTrust_Reset();
    if (r != 0)
        RESET_LOG(VLOG_WRN, "OwnerTrust_Reset: %i — enrollment may need one power cycle", r);

    // 5. Copies of the trust store that a later start could recover from.
    File_Remove(Platform_Path("/etc/vesk/owner.trust.bak").c_str());
    File_Remove(Platform_Path("/etc/vesk/owner.trust.tmp").c_str());

    // 6. Certificates of earlier owners and their shares.
    r = OwnerTrust_PurgeForeignCerts();
    if (r < 0)
        RESET_LOG(VLOG_WRN, "Factory reset: cert purge failed (%i) — a previous owner's share certs may remain", r);

    // 7. The microcontroller phase; the controller's work step drives it.
    if (phases.mcuStart) {
        phases.mcuStart(phases.hardware, SystemMonotonicMS(nullptr), VeskController_FactoryReset_Finish);
    } else {
        RESET_LOG(VLOG_INF, "Factory reset: FactoryResetMcu_Start skipped — %s", kNoHardware);
        VeskController_FactoryReset_Finish();
    }
    return 0;
}

void VeskController_FactoryReset_Finish(void)
{
    VLog_FlushAll();
    RESET_LOG(VLOG_WRN, "Factory reset: handing over to the embedded reset script (/tmp)");
    int r = VeskController_FactoryReset_RunScript();
    if (r != 0)
        RESET_LOG(VLOG_ERR, "Factory reset: the reset script could not be started (%i)", r);
}

int VeskController_FactoryReset_RunScript(void)
{
    const std::string script = Platform_Path(FactoryReset_SCRIPT_PATH);
    const std::string shell = Platform_Path(FactoryReset_SHELL);
    const std::string devNull = Platform_Path("/dev/null");

    const char *text = g_FactoryReset_ScriptOverride;
    if (!text) {
        // The built-in script formats the machine's own disk and reboots it;
        // under a platform root (a test, a local run) that machine is not the
        // unit.
        if (Platform_GetRoot()[0]) {
            RESET_LOG(VLOG_ERR, "the built-in reset script acts on the machine itself and is not run under a platform root");
            return -3;
        }
        text = kScript;
    }

    // 1. A new file of our own: "/tmp" is shared, and a link or file planted
    // under the fixed name must neither be followed nor reused as root.
    if (unlink(script.c_str()) != 0 && errno != ENOENT) {
        RESET_LOG(VLOG_ERR, "cannot create /tmp/vesk-factory-reset.sh: errno=%d", errno);
        return -1;
    }
    int fd = open(script.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (fd < 0) {
        RESET_LOG(VLOG_ERR, "cannot create /tmp/vesk-factory-reset.sh: errno=%d", errno);
        return -1;
    }

    // 2. The whole text.
    int error = WriteAll(fd, text, std::strlen(text));
    if (error != 0) {
        RESET_LOG(VLOG_ERR, "write /tmp/vesk-factory-reset.sh failed: errno=%d", error);
        close(fd);
        unlink(script.c_str());
        return -2;
    }

    // 3. Mode (a umask may have narrowed it), the medium, close.
    if (fchmod(fd, 0700) != 0)
        RESET_LOG(VLOG_WRN, "fchmod /tmp/vesk-factory-reset.sh failed: errno=%d", errno);
    if (fsync(fd) != 0)
        RESET_LOG(VLOG_WRN, "fsync /tmp/vesk-factory-reset.sh failed: errno=%d", errno);
    close(fd);

    // 4. The pipe tells whether the shell was executed: its write end closes
    // on exec, or carries the error number when the exec failed.
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        RESET_LOG(VLOG_ERR, "pipe failed: errno=%d", errno);
        return -3;
    }

    // 5. The launcher child.
    pid_t child = fork();
    if (child < 0) {
        RESET_LOG(VLOG_ERR, "fork failed: errno=%d", errno);
        close(pipeFds[0]);
        close(pipeFds[1]);
        return -3;
    }

    // 6. Child: a session of its own, and a grandchild that init inherits.
    if (child == 0) {
        close(pipeFds[0]);
        if (setsid() < 0)
            _exit(126);
        pid_t grandchild = fork();
        if (grandchild < 0)
            _exit(126);
        if (grandchild > 0)
            _exit(0);
        RunShell(shell.c_str(), script.c_str(), devNull.c_str(), pipeFds[1]);
    }

    // 7. Parent: the launcher's exit, then the exec's word.
    close(pipeFds[1]);
    int status = 0;
    pid_t waited;
    do {
        waited = waitpid(child, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited < 0) {
        RESET_LOG(VLOG_ERR, "waitpid failed: errno=%d", errno);
        close(pipeFds[0]);
        return -3;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        RESET_LOG(VLOG_ERR, "launcher child failed: status=0x%x", (unsigned)status);
        close(pipeFds[0]);
        return -3;
    }
    unsigned char byte = 0;
    ssize_t n;
    do {
        n = read(pipeFds[0], &byte, 1);
    } while (n < 0 && errno == EINTR);
    int readError = errno;
    close(pipeFds[0]);
    if (n == 1) {
        RESET_LOG(VLOG_ERR, "exec /bin/sh /tmp/vesk-factory-reset.sh failed: errno=%d", (int)byte);
        return -3;
    }
    if (n < 0) {
        // Whether the shell runs is unknown: not reported as started.
        RESET_LOG(VLOG_ERR, "read of the launcher pipe failed: errno=%d", readError);
        return -3;
    }
    // End of file: the exec closed the pipe, the shell runs.
    return 0;
}
