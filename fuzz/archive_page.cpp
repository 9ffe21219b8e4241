// Keyed archives of print pages (the job packages' page records) and of printer records, read with the
// program's real class registry and every family page registered: whatever reads as a page archives
// again, and that archive reads as a page that archives to the same bytes; a printer record keeps its
// properties through a round trip.
#include <cstdlib>

#include "core/WENDRO_PrintPage.h"
#include "core/WENDRO_USBPrinter.h"
#include "dnp/WENDRO_PrintPageDNP.h"
#include "fuzz/FuzzSupport.h"
#include "mitsubishi/WENDRO_PrintPageMitsu1.h"
#include "platform/archive/KeyedArchive.h"
#include "platform/settings/Settings.h"

using namespace zelo;
using zelo::archive::KeyedArchiver;
using zelo::archive::KeyedUnarchiver;

namespace {

// Plain objects: what reads archives again as the same objects.
void plainObjects(const Data& data) {
  static const archive::ClassSet plain = {"NSArray", "NSDictionary", "NSString", "NSNumber", "NSData",
                                          "NSDate", "NSURL", "NSNull"};
  Error e;
  archive::Object root = KeyedUnarchiver::unarchivedObjectOfClasses(plain, data, &e);
  if (root.isNil()) return;
  auto again = KeyedArchiver::archivedDataWithRootObject(root, true, &e);
  FUZZ_CHECK(again, "a plain object read from an archive cannot be archived: " + e.localizedDescription);
  archive::Object back = KeyedUnarchiver::unarchivedObjectOfClasses(plain, *again, &e);
  FUZZ_CHECK(!back.isNil(), "an archive written from a read object does not read: " + e.localizedDescription);
  FUZZ_CHECK(back.description() == root.description(), "the objects changed in a round trip");
}

// A printer's record: only its properties, which come back as they were.
void printerRecord(const Data& data) {
  Error e;
  auto printer = KeyedUnarchiver::unarchivedObjectOfClass<WENDRO_USBPrinter>("WENDRO_USBPrinter", data, &e);
  if (!printer) return;
  auto again = KeyedArchiver::archivedDataWithRootObject(archive::Object(printer), true, &e);
  FUZZ_CHECK(again, "a printer record read from an archive cannot be archived: " + e.localizedDescription);
  auto back = KeyedUnarchiver::unarchivedObjectOfClass<WENDRO_USBPrinter>("WENDRO_USBPrinter", *again, &e);
  FUZZ_CHECK(back, "a printer record's own archive does not read: " + e.localizedDescription);
  FUZZ_CHECK(fuzz::sameValue(Value(back->deviceInfoDict()), Value(printer->deviceInfoDict())),
             "a printer record changed in a round trip");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("HOME", fuzz::scratchFolder().c_str(), 1);
  Settings::standard().pointAt(fuzz::scratchFolder() + "/config");
  WENDRO_PrintPage_DNP::registerClass();
  WENDRO_PrintPageMitsu1::registerClass();
  WENDRO_USBPrinter::registerArchiveClass();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Data bytes = fuzz::bytes(data, size);
  plainObjects(bytes);
  printerRecord(bytes);
  Error e;
  auto page = WENDRO_PrintPage::printPageWithArchiveData(bytes, &e);
  if (!page) return 0;
  auto archived = page->archivedData(&e);
  FUZZ_CHECK(archived, "a page read from an archive cannot be archived: " + e.localizedDescription);
  auto back = WENDRO_PrintPage::printPageWithArchiveData(*archived, &e);
  FUZZ_CHECK(back, "a page's own archive does not read: " + e.localizedDescription);
  FUZZ_CHECK(back->archiveClassName() == page->archiveClassName(), "the page changed its class");
  auto again = back->archivedData(&e);
  FUZZ_CHECK(again && *again == *archived, "a page's archive changed in a round trip");
  return 0;
}
