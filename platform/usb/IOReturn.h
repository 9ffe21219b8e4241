/*
 * Builds each failure code by joining a small number to one of two bases, one for general results
 * and one for the USB family, so the two groups stay apart as long as the small number is below
 * 0x4000. Backends return these codes from their calls, and strForIOReturn turns one into text for
 * the log. Interest messages are unsigned numbers of their own: they are handed to interest
 * handlers and are not results of calls.
 */
#pragma once
// The platform's USB result codes and interest messages, with their numbers, so that every backend
// reports in one vocabulary and the log names results as the platform does.
#include <cstdint>

using IOReturn = int32_t;

namespace usb::detail {
// The cast keeps the bits and makes the value negative, because the top bit is set: common(0x2C0)
// is 0xE00002C0, which reads as -536870208 in decimal. Failures must therefore be tested as
// non-zero, not as greater than zero.
constexpr IOReturn common(uint32_t x) { return static_cast<IOReturn>(0xE0000000u | x); }
// Bit 0x4000 marks the family, so usbFamily(0x4F) gives 0xE000404F. The parts are joined with OR,
// not added, so x must leave that bit clear or the mark could not be told from it.
constexpr IOReturn usbFamily(uint32_t x) { return static_cast<IOReturn>(0xE0004000u | x); }
}  // namespace usb::detail

// The one code that is false in a condition, which lets callers open a device and return early on
// any failure in a single if statement.
inline constexpr IOReturn kIOReturnSuccess = 0;
inline constexpr IOReturn kIOReturnInvalid = usb::detail::common(0x001);
inline constexpr IOReturn kIOReturnError = usb::detail::common(0x2BC);
inline constexpr IOReturn kIOReturnNoMemory = usb::detail::common(0x2BD);
inline constexpr IOReturn kIOReturnNoResources = usb::detail::common(0x2BE);
inline constexpr IOReturn kIOReturnIPCError = usb::detail::common(0x2BF);
inline constexpr IOReturn kIOReturnNoDevice = usb::detail::common(0x2C0);
inline constexpr IOReturn kIOReturnNotPrivileged = usb::detail::common(0x2C1);
inline constexpr IOReturn kIOReturnBadArgument = usb::detail::common(0x2C2);
inline constexpr IOReturn kIOReturnLockedRead = usb::detail::common(0x2C3);
inline constexpr IOReturn kIOReturnLockedWrite = usb::detail::common(0x2C4);
inline constexpr IOReturn kIOReturnExclusiveAccess = usb::detail::common(0x2C5);
inline constexpr IOReturn kIOReturnUnsupported = usb::detail::common(0x2C7);
inline constexpr IOReturn kIOReturnNotOpen = usb::detail::common(0x2CD);
inline constexpr IOReturn kIOReturnStillOpen = usb::detail::common(0x2D2);
// Not the number that the libusb backend reports when a transfer runs out of time: that is
// kIOUSBTransactionTimeout. Code that retries after a slow transfer has to test for that one as
// well.
inline constexpr IOReturn kIOReturnTimeout = usb::detail::common(0x2D6);
inline constexpr IOReturn kIOReturnUnderrun = usb::detail::common(0x2E7);
inline constexpr IOReturn kIOReturnOverrun = usb::detail::common(0x2E8);
inline constexpr IOReturn kIOReturnDeviceError = usb::detail::common(0x2E9);
inline constexpr IOReturn kIOReturnNoCompletion = usb::detail::common(0x2EA);
inline constexpr IOReturn kIOReturnAborted = usb::detail::common(0x2EB);
inline constexpr IOReturn kIOReturnNoBandwidth = usb::detail::common(0x2EC);
inline constexpr IOReturn kIOReturnNotResponding = usb::detail::common(0x2ED);
inline constexpr IOReturn kIOReturnNotFound = usb::detail::common(0x2F0);

inline constexpr IOReturn kIOUSBCRCErr = usb::detail::usbFamily(0x01);
inline constexpr IOReturn kIOUSBBitstufErr = usb::detail::usbFamily(0x02);
inline constexpr IOReturn kIOUSBDataToggleErr = usb::detail::usbFamily(0x03);
inline constexpr IOReturn kIOUSBPIDCheckErr = usb::detail::usbFamily(0x06);
inline constexpr IOReturn kIOUSBWrongPIDErr = usb::detail::usbFamily(0x07);
inline constexpr IOReturn kIOUSBReserved1Err = usb::detail::usbFamily(0x0A);
inline constexpr IOReturn kIOUSBReserved2Err = usb::detail::usbFamily(0x0B);
inline constexpr IOReturn kIOUSBBufferOverrunErr = usb::detail::usbFamily(0x0C);
inline constexpr IOReturn kIOUSBBufferUnderrunErr = usb::detail::usbFamily(0x0D);
inline constexpr IOReturn kIOUSBNotSent1Err = usb::detail::usbFamily(0x0E);
inline constexpr IOReturn kIOUSBNotSent2Err = usb::detail::usbFamily(0x0F);
inline constexpr IOReturn kIOUSBLinkErr = usb::detail::usbFamily(0x10);
inline constexpr IOReturn kIOUSBHighSpeedSplitError = usb::detail::usbFamily(0x4B);
inline constexpr IOReturn kIOUSBLowLatencyFrameListNotPreviouslyAllocated = usb::detail::usbFamily(0x4C);
inline constexpr IOReturn kIOUSBLowLatencyBufferNotPreviouslyAllocated = usb::detail::usbFamily(0x4D);
inline constexpr IOReturn kIOUSBInterfaceNotFound = usb::detail::usbFamily(0x4E);
inline constexpr IOReturn kIOUSBPipeStalled = usb::detail::usbFamily(0x4F);
inline constexpr IOReturn kIOUSBTransactionReturned = usb::detail::usbFamily(0x50);
inline constexpr IOReturn kIOUSBTransactionTimeout = usb::detail::usbFamily(0x51);
inline constexpr IOReturn kIOUSBConfigNotFound = usb::detail::usbFamily(0x56);
inline constexpr IOReturn kIOUSBEndpointNotFound = usb::detail::usbFamily(0x57);
inline constexpr IOReturn kIOUSBNotEnoughPowerErr = usb::detail::usbFamily(0x5D);
inline constexpr IOReturn kIOUSBNotEnoughPipesErr = usb::detail::usbFamily(0x5E);
inline constexpr IOReturn kIOUSBNoAsyncPortErr = usb::detail::usbFamily(0x5F);
inline constexpr IOReturn kIOUSBTooManyPipesErr = usb::detail::usbFamily(0x60);
inline constexpr IOReturn kIOUSBUnknownPipeErr = usb::detail::usbFamily(0x61);

// Interest messages delivered for an interface.
inline constexpr uint32_t kIOMessageServiceIsTerminated = 0xE0000010;
inline constexpr uint32_t kIOMessageServiceIsAttemptingOpen = 0xE0000101;
inline constexpr uint32_t kIOMessageServiceWasClosed = 0xE0000110;
inline constexpr uint32_t kIOMessageServiceBusyStateChange = 0xE0000120;
// Has the same bits as kIOUSBBufferUnderrunErr, 0xE000400D. The bare number cannot tell a message
// from a result; only the way it arrived can, through an interest handler or as a return value.
inline constexpr uint32_t kIOUSBMessagePortMessage = 0xE000400D;

// The platform's name of a result code; "kIOReturnError" for every code it does not know.
const char* strForIOReturn(IOReturn code);
