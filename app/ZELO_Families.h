#pragma once
// The printer families this program drives, registered before the first printer is looked for and
// before any job is read (each family registers its driver and its page class).
namespace ZELO_Families {
void registerPrinterFamilies();
}  // namespace ZELO_Families
