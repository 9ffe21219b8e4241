#pragma once
// What emulated DNP printers were asked when attached and polled, and the record their answers made.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/dnp/DnpDriverFixture.h"

struct DnpPollingFixture : DnpDriverFixture {
  // Attached with the serial number "<model>-SN1", its attach sweep done; what it was asked is kept.
  Attached attachModel(const std::string& model, const std::function<void(emu::DnpPrinter&)>& prepare = {}) {
    return attachModelKeepingLog(model, model + "-SN1", prepare);
  }

  // "INFO MEDIA", "TBL_RD CWD620_Version 0001", "MNT_WT COUNTER_CLEAR CM\r\0": what the printer received.
  static std::vector<std::string> commands(const Attached& a) {
    std::vector<std::string> out;
    for (const auto& c : a.dnp().receivedCommands()) {
      std::string s = c.name.empty() ? c.category : c.category + " " + c.name;
      if (!c.payload.empty()) {
        s += " ";
        for (uint8_t b : c.payload) s += b == '\r' ? std::string("\\r") : b == 0 ? std::string("\\0") : std::string(1, char(b));
      }
      out.push_back(s);
    }
    return out;
  }

  static std::string entry(const WENDRO_USBPrinterPtr& p, const std::string& key) {
    zelo::Value v = p->objectForKeyedSubscript(key);
    if (v.isNull()) return "(none)";
    if (const std::string* s = v.asString()) return *s;
    return "#" + v.description();
  }
};
