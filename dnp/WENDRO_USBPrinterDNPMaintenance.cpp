// Clearing a DNP printer's print counters and switching whether it presents a USB serial number.
#include "dnp/DnpAlerts.h"
#include "dnp/DnpMaintenance.h"
#include "dnp/DnpPrintQueues.h"
#include "dnp/WENDRO_USBPrinterDNP.h"
#include "dnp/dnp-photo.h"
#include "platform/base/Format.h"
#include "platform/usb/Usb.h"
#include "support/Logger.h"
#include "support/WENDRO_Dispatch.h"

using zelo::Format;
using zelo::Value;

namespace {

using namespace dnp::code;
// The names under which observers are told of a change. The state itself is kept in the record
// under WENDRO_DNP_USB_ISerialisSet.
constexpr const char* kSerialStringKey = "usbISerialString";
constexpr const char* kSerialKey = "usbISerial";

}  // namespace

// Opens the interface, sends the clear command and closes again. The counters are not read back
// here, so the record keeps its old counts until they are next read.
void WENDRO_USBPrinterDNP::resetCounter(char letter) {
  std::weak_ptr<WENDRO_USBPrinterDNP> weak = dnpSelf();
  openInterface([weak, letter](IOReturn r) {
    auto p = weak.lock();
    if (!p || r != kIOReturnSuccess) return;
    // A letter without a payload sends nothing, but the interface is still closed below.
    if (auto payload = dnp_counterClearPayload(letter)) {
      Logger::setError(Format("Resetting counter %c", letter));
      p->sendPrinterCommandWithPayload(kCounterClear, *payload);
    }
    p->closeInterface(nullptr);
  });
}

// The firmware reads as 0 until the printer has told it, so the answer can change after
// attachment.
bool WENDRO_USBPrinterDNP::hasISerialSupport() const {
  return dnp_hasISerialSupport(idProduct(), installedFirmwareVersion());
}

bool WENDRO_USBPrinterDNP::usbISerial() const {
  return dnp_serialSwitchIsOn(objectForKeyedSubscript(WENDRO_DNP_USB_ISerialisSet));
}

std::optional<std::string> WENDRO_USBPrinterDNP::usbISerialString() const {
  return dnp_serialSwitchDisplayText(hasISerialSupport(), usbISerial());
}

// Reads the switch from the printer. The exchange is over when askPrinter returns, so the
// interface can be closed at once; only the storing waits for the main queue.
void WENDRO_USBPrinterDNP::getUSB_ISerial() {
  if (!hasISerialSupport()) return;
  std::weak_ptr<WENDRO_USBPrinterDNP> weak = dnpSelf();
  openInterface([weak](IOReturn r) {
    auto p = weak.lock();
    if (!p || r != kIOReturnSuccess) return;
    p->askPrinter(kSerialSwitchRead, {}, [weak](const std::optional<zelo::Data>& reply) {
      auto p = weak.lock();
      std::optional<std::string> state = dnp_serialSwitchStateForAnswer(reply);
      if (!p || !state) return;  // no answer: the state stays as it was
      // Both properties are worked out from the one entry written here, so both changes are
      // announced before the write and confirmed after it, in reverse order.
      p->willChangeValueForKey(kSerialStringKey);
      p->willChangeValueForKey(kSerialKey);
      p->setObjectForKeyedSubscript(Value(*state), WENDRO_DNP_USB_ISerialisSet);
      p->didChangeValueForKey(kSerialKey);
      p->didChangeValueForKey(kSerialStringKey);
      p->setUsbISerial(dnp_serialSwitchIsOn(Value(*state)));  // equal now: starts nothing
      Logger::setError(Format("usbISerial value: %@", *state));
    });
    p->closeInterface(nullptr);
  });
}

// Writes the switch and then reads it back, so that the record holds what the printer reports and
// not merely what was asked for.
void WENDRO_USBPrinterDNP::setUSB_ISerial(bool on) {
  if (!hasISerialSupport()) return;
  std::weak_ptr<WENDRO_USBPrinterDNP> weak = dnpSelf();
  openInterface([weak, on](IOReturn r) {
    auto p = weak.lock();
    if (!p || r != kIOReturnSuccess) return;
    p->sendPrinterCommandWithPayload(kSerialSwitchSet, dnp_serialSwitchPayload(on));
    p->getUSB_ISerial();
  });
}

void WENDRO_USBPrinterDNP::setUsbISerial(bool on) {
  // Ends the round trip: switching from off to on leads to a read-back that stores on and calls
  // this again with true, which now equals the stored state. Without the test each read-back would
  // start another switch.
  if (on == usbISerial()) return;
  setEnabledUSBSerial(on);
}

void WENDRO_USBPrinterDNP::setEnabledUSBSerial(bool on) {
  std::weak_ptr<WENDRO_USBPrinterDNP> weak = dnpSelf();
  openInterface([weak, on](IOReturn r) {
    auto p = weak.lock();
    if (!p) return;
    if (r != kIOReturnSuccess) {
      // Nothing has been sent at this point, so the stored state and the print queues stay as they
      // were.
      p->showPrinterBusyAlert();
      return;
    }
    // The interface is already open on the I/O queue, so the write and the read-back run inline,
    // and the answer's handler is queued before the alert below.
    p->setUSB_ISerial(on);
    p->closeInterface([weak](IOReturn) {
      auto p = weak.lock();
      if (!p) return;
      // Behind the read-back's answer on the main queue, so that the decision sees the state it stored.
      WENDRO_Dispatch::performAsyncOnMainQueue([weak] {
        if (auto p = weak.lock()) p->showPowerCycleAlert();
      });
      // Called directly while the alert is only queued, so the removal does not wait for the
      // alert.
      p->deleteExistingPrinterQueues();
    });
  });
}

void WENDRO_USBPrinterDNP::showPowerCycleAlert() {
  // Weighs the stored switch state against whether the device presents a USB serial number now.
  if (dnp_powerCycleNeeded(usbISerial(), serialNumberUSB().has_value())) dnp_showAlert(dnp_powerCycleAlert(image()));
}

void WENDRO_USBPrinterDNP::showPrinterBusyAlert() { dnp_showAlert(dnp_printerBusyAlert(image())); }

void WENDRO_USBPrinterDNP::deleteExistingPrinterQueues() {
  // The queues of the printer that was switched: they were made for its old USB address, which the
  // print service names by the device's own product name.
  auto info = usb::sharedBackend()->infoForHandle(iokitObject());
  // Without device information the product name is left empty and the product identifier is still
  // passed.
  dnp_deleteExistingPrinterQueues(dnp_printQueueDeviceNamesForPrinter(info ? info->productName : "", idProduct()));
}
