#include "systemd_notify.h"

#include <systemd/sd-daemon.h>

namespace vantelmoor::daemon {

// NOTIFY_SOCKET stays set (unset_environment 0) so that the later
// STOPPING=1 finds it; children inherit it, but the unit accepts notices
// from the main process only (NotifyAccess=main).
void notifyReady() { ::sd_notify(0, "READY=1"); }

void notifyStopping() { ::sd_notify(0, "STOPPING=1"); }

}  // namespace vantelmoor::daemon
