#pragma once
// The operating system's print queues of a DNP model. A queue made for a printer while it presented no
// USB serial number (or made while it did) no longer reaches it once the serial switch has changed, so
// after a switch the queues of that model are removed and the print service makes them again.
#include <cstdint>
#include <string>
#include <vector>

// The device name of the model in the print service's device addresses ("DP-DS620"); empty for a
// product that is not a DNP printer.
std::string dnp_printQueueDeviceNameForProduct(std::uint32_t productID);

// The queues of a listing of "lpstat -v" whose device address holds the device name followed by "?":
// the third field of each such line, less one trailing colon.
std::vector<std::string> dnp_printQueueNamesInListing(const std::string& listing, const std::string& deviceName);

// Lists the queues with "lpstat -v" and removes each of the device's with "lpadmin -x NAME" (argument
// lists, LC_ALL=C, the tools found on PATH), waiting for each; the queues it asked to remove. A missing
// tool or an empty listing removes nothing; the tools' results are not looked at.
std::vector<std::string> dnp_deleteExistingPrinterQueues(const std::string& deviceName);
