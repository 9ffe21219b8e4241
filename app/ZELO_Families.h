#pragma once
// The printer families this program drives, registered before the first printer is looked for and
// before any job is read (each family registers its driver and its page class).
#include <functional>
#include <optional>
#include <string>

namespace ZELO_Families {
void registerPrinterFamilies();
// A condition of the station that a family keeps (the Mitsubishi conversion service that cannot
// work): told with its reason when it begins and with none when it ends, once each, on any thread;
// while it is observed the family tries again whether it has ended. Empty stops the telling.
void observeStationCondition(std::function<void(const std::optional<std::string>& why)> told);
}  // namespace ZELO_Families
