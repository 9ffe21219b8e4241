#pragma once
// The operating system's print queues of a DNP printer. A queue made for a printer while it presented
// no USB serial number (or made while it did) no longer reaches it once the serial switch has changed,
// so after a switch the printer's queues are removed and the print service makes them again.
#include <cstdint>
#include <string>
#include <vector>

// The device names whose queues a switch of this printer removes, as they stand in the print service's
// device addresses: its USB product name, URI-encoded ("DP-DS620"); for an RX1 also "DP-DS620", the
// queues its switch has always removed. A product name that could not be read names nothing.
std::vector<std::string> dnp_printQueueDeviceNamesForPrinter(const std::string& usbProductName,
                                                             std::uint32_t productID);

// The queues of a listing of "lpstat -v" whose device address holds the device name followed by "?":
// the third field of each such line, less one trailing colon.
std::vector<std::string> dnp_printQueueNamesInListing(const std::string& listing, const std::string& deviceName);

// Lists the queues with "lpstat -v" and removes each of the devices' with "lpadmin -x NAME" (argument
// lists, LC_ALL=C, the tools found on PATH), waiting for each; the queues it asked to remove. No device
// name, a missing tool or an empty listing removes nothing; the tools' results are not looked at.
std::vector<std::string> dnp_deleteExistingPrinterQueues(const std::vector<std::string>& deviceNames);
