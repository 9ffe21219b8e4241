#pragma once
// Sleep and wake on Linux: systemd-logind's PrepareForSleep signal on the system bus, with a delay
// inhibitor so that the observers hear "may sleep" and "will sleep" and answer before the system
// sleeps. A delay inhibitor cannot refuse sleep: a refusal is logged. Without a system bus: one log line.
namespace zelo_qt {
void installLogindPowerSource();
}  // namespace zelo_qt
