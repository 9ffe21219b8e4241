// Every exit of a driver's page output, and where the application files the job: printed, failed
// with the printer's reason, printed by the other printer after the first gave it back with nothing
// printable sent, or "may have printed". Two printers of a model, the first of which meets the row's
// fault; the job goes to it first (the last printer attached wins a tie of printers that never
// printed).
//
// A row for another family: give it `attach` (an emulated printer of the model, ready, with its
// driver) and `job` (a job package for the model in the jobs folder); the fault gets the first
// printer's emulated device.
#include <gtest/gtest.h>

#include <functional>

#include "AppFixture.h"
#include "emulators/dnp/EmulatedDnpPrinter.h"
#include "emulators/mitsubishi/EmulatedMitsuD90Printer.h"
#include "mitsubishi/WENDRO_PrintPageMitsu1.h"
#include "mitsubishi/WENDRO_USBPrinterMitsu90.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/base/Format.h"

using zelo::Format;
using zelo::Value;

namespace {

enum class Filed { Printed, PrintedElsewhere, Failed, MayHavePrinted };

struct ExitPrinter {
  std::shared_ptr<emulators::EmulatedPrinter> device;
  WENDRO_USBPrinterPtr printer;
};

struct PageExits : AppFixture {
  void SetUp() override {
    AppFixture::SetUp();
    WENDRO_USBPrinterMitsu1::registerClass();
    WENDRO_USBPrinterMitsu90::registerClass();
  }
  struct Row {
    const char* exit;
    std::function<void(ExitPrinter& first)> fault;
    Filed filed;
    const char* notification = "";  // the informative text of the job's notification, for a failure
    int64_t copies = 1;
    std::function<ExitPrinter(PageExits&, const std::string& serial)> attach = dnp620;
    std::function<void(PageExits&, const std::string& name, int64_t copies)> job = dnpJob;
  };

  static ExitPrinter dnp620(PageExits& f, const std::string& serial) {
    auto a = f.ready("DS620", 31, serial);
    return {a.device, a.printer};
  }
  static void dnpJob(PageExits& f, const std::string& name, int64_t copies) { dnpJobWith({})(f, name, copies); }
  // A DNP job whose page record is changed (a finish, a quality) before the application reads it.
  static std::function<void(PageExits&, const std::string&, int64_t)> dnpJobWith(
      std::function<void(WENDRO_PrintPage_DNP&)> change) {
    return [change](PageExits& f, const std::string& name, int64_t copies) {
      f.package(f.jobs(), name, 31, 4);
      if (copies == 1 && !change) return;
      const fs::path record = f.jobs() / (name + ".zeloprintjob") / "printpage.printpage";
      auto page = std::dynamic_pointer_cast<WENDRO_PrintPage_DNP>(
          WENDRO_PrintPage::printPageWithArchiveData(readBytes(record)));
      ASSERT_TRUE(page);
      page->setCopies(copies);
      if (change) change(*page);
      auto data = page->archivedData();
      ASSERT_TRUE(data);
      std::ofstream(record, std::ios::binary).write(reinterpret_cast<const char*>(data->data()), data->size());
    };
  }
  // A CP-D90DW with a full 6 x 8 roll; its pages need no conversion service.
  static ExitPrinter d90(PageExits& f, const std::string& serial) {
    auto device = std::make_shared<emulators::EmulatedMitsuD90Printer>(serial);
    device->mitsu().setMedia(15);
    auto printer = f.attach(device);
    f.advance(0.01);
    return {device, printer};
  }
  static void d90Job(PageExits& f, const std::string& name, int64_t copies) {
    const fs::path pkg = f.jobs() / (name + ".zeloprintjob");
    fs::create_directories(pkg / "Contents");
    zelo::Url img = f.photo(name + ".png", 300, 200);
    fs::rename(img.path(), pkg / "Contents" / (name + ".png"));
    auto page = WENDRO_PrintPageMitsu1::make();
    page->setMediaSize(15);
    page->setMulticut(128);
    page->setPrinterModel(WENDRO_PrinterModelAny);
    page->setCopies(copies);
    page->setInputImages(std::vector<zelo::Url>{zelo::Url::fileURLWithPath((pkg / "Contents" / (name + ".png")).string())});
    auto data = page->archivedData();
    ASSERT_TRUE(data);
    std::ofstream(pkg / "printpage.printpage", std::ios::binary).write(reinterpret_cast<const char*>(data->data()), data->size());
  }
  static emu::MitsuD90Printer& mitsu(ExitPrinter& p) {
    return std::static_pointer_cast<emulators::EmulatedMitsuD90Printer>(p.device)->mitsu();
  }

  static zelo::Data readBytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return zelo::Data(std::istreambuf_iterator<char>(in), {});
  }
  static emu::DnpPrinter& dnp(ExitPrinter& p) {
    return std::static_pointer_cast<emulators::EmulatedDnpPrinter>(p.device)->dnp();
  }

  void run(const Row& row, int n) {
    SCOPED_TRACE(row.exit);
    zelo::Settings::standard().setValue(Value(true), "prefActuallySendPrintCommand");
    desktop->notifications.clear();
    ExitPrinter second = row.attach(*this, "SNSECOND" + std::to_string(n));
    ExitPrinter first = row.attach(*this, "SNFIRST" + std::to_string(n));
    ASSERT_TRUE(first.printer && second.printer);
    row.fault(first);
    const std::string name = "exit" + std::to_string(n);
    row.job(*this, name, row.copies);
    rescan();
    const std::string filed = name + ".zeloprintjob";
    auto in = [&](const fs::path& folder) {
      auto names = fs::exists(folder) ? folderNames(folder) : std::vector<std::string>{};
      return std::find(names.begin(), names.end(), filed) != names.end();
    };
    for (int i = 0; i < 400 && !in(printed()) && !in(failed()); ++i) advance(0.25);
    const bool printedJob = row.filed == Filed::Printed || row.filed == Filed::PrintedElsewhere;
    EXPECT_EQ(in(printed()), printedJob);
    EXPECT_EQ(in(failed()), !printedJob);
    EXPECT_EQ(first.printer->currentPageCount(), row.filed == Filed::Printed ? row.copies : 0);
    EXPECT_EQ(second.printer->currentPageCount(), row.filed == Filed::PrintedElsewhere ? row.copies : 0);
    if (printedJob) {
      EXPECT_TRUE(desktop->notifications.empty());
    } else {
      ASSERT_EQ(desktop->notifications.size(), 1u);
      EXPECT_EQ(desktop->notifications[0].title,
                Format(row.filed == Filed::Failed ? "Job %@ failed to print" : "Job %@ may have printed", filed));
      EXPECT_EQ(desktop->notifications[0].informativeText, row.notification);
    }
    for (auto* p : {&first, &second}) p->device->unplug();
    settle();
  }
};

}  // namespace

TEST_F(PageExits, EveryExitOfADriverFilesTheJobWhereThePrintersWordPutsIt) {
  const Row rows[] = {
      {"DNP: the printer takes the page", [](ExitPrinter&) {}, Filed::Printed},
      // Before the first plane: the printer leaves while the page waits for room.
      {"DNP: unplugged in the buffer wait",
       [](ExitPrinter& p) {
         dnp(p).setMemoryFull(true);
         p.device->unplugOnCommand("INFO FREE_PBUFFER");
       },
       Filed::PrintedElsewhere},
      // Between planes: nothing printable went out without START.
      {"DNP: unplugged between planes", [](ExitPrinter& p) { p.device->unplugOnCommand("IMAGE MPLANE"); },
       Filed::PrintedElsewhere},
      // An earlier page left the roll short: the count read for this page is below its copies.
      {"DNP: the roll left short", [](ExitPrinter& p) { dnp(p).changeAtCommand("INFO FREE_PBUFFER", {.prints = 1}); },
       Filed::PrintedElsewhere, "", 2},
      // After START: the printer's word decides.
      {"DNP: refused after START", [](ExitPrinter& p) { dnp(p).changeAtCommand("CNTRL START", {.status = 1300}); },
       Filed::Failed, "Error:Paper Jam"},
      {"DNP: unplugged as START arrives", [](ExitPrinter& p) { p.device->unplugOnCommand("CNTRL START"); },
       Filed::MayHavePrinted,
       "Filed into \"Jobs Failed---NEW\" without printing it again: it may have printed (The printer was removed "
       "before it said whether it took the page); check the printer"},
      // A finish the printer cannot give (its firmware, read again before the page, is older than when
      // it was scored): never sent there, the other printer gives it.
      {"DNP: a finish this printer cannot give",
       [](ExitPrinter& p) { dnp(p).changeAtCommand("INFO FREE_PBUFFER", {.firmware = "DS620 1.10"}); },
       Filed::PrintedElsewhere, "", 1, dnp620, dnpJobWith([](WENDRO_PrintPage_DNP& p) { p.setOvercoat(21); })},
      // A finish no printer of any model gives: failed at once with its reason, never printed in gloss.
      {"DNP: a finish no printer gives", [](ExitPrinter&) {}, Filed::Failed,
       "Error:No printer can give the Light Matte finish", 1, dnp620,
       dnpJobWith([](WENDRO_PrintPage_DNP& p) { p.setOvercoat(31); })},
      // Nor a quality no command carries: it would print at the printer's own speed.
      {"DNP: a quality no printer gives", [](ExitPrinter&) {}, Filed::Failed,
       "Error:No printer can give the Low Speed quality", 1, dnp620,
       dnpJobWith([](WENDRO_PrintPage_DNP& p) { p.setQuality(20); })},
      // Copies: the printer makes them (one QTY); all of them count once it took the page.
      {"DNP: two copies taken", [](ExitPrinter&) {}, Filed::Printed, "", 2},

      // The other family, through the same printing step.
      {"CP-D90DW: the printer takes the page", [](ExitPrinter&) {}, Filed::Printed, "", 2, d90, d90Job},
      // Before the first write: the printer leaves while the page waits for room.
      {"CP-D90DW: unplugged in the memory wait",
       [](ExitPrinter& p) {
         mitsu(p).setMemoryFullFor(1000);
         dispatch::Queue::global()->asyncAfter(3.0, [d = p.device] { d->unplug(); });
       },
       Filed::PrintedElsewhere, "", 1, d90, d90Job},
      // No answer to the memory check from a printer still there: nothing went out, and the silent
      // printer takes no page until it answers, so the other one prints it.
      {"CP-D90DW: silent at the memory check", [](ExitPrinter& p) { mitsu(p).silenceAtNextMemoryCheckFor(1000); },
       Filed::PrintedElsewhere, "", 1, d90, d90Job},
      // After the data: the printer's word decides.
      {"CP-D90DW: a jam at the job", [](ExitPrinter& p) { mitsu(p).failSheet(1, 32); }, Filed::Failed,
       "Error:The printer did not print the page: Paper Jam (110)", 1, d90, d90Job},
      {"CP-D90DW: silent after the data", [](ExitPrinter& p) { mitsu(p).hangAfterNextJob(); }, Filed::MayHavePrinted,
       "Filed into \"Jobs Failed---NEW\" without printing it again: it may have printed (The printer did not confirm the "
       "page: no status reply after its data); check the printer",
       1, d90, d90Job},
  };
  int n = 0;
  for (const Row& row : rows) run(row, ++n);
}

// The only printer falls silent at the page's memory check: the job waits, never filed as failed, and
// is not tried there again while the printer is silent; once a status request is answered the page is
// offered to it again and prints there.
TEST_F(PageExits, APageGivenBackByASilentPrinterPrintsThereOnceItAnswers) {
  zelo::Settings::standard().setValue(Value(true), "prefActuallySendPrintCommand");
  desktop->notifications.clear();
  ExitPrinter only = d90(*this, "SNSILENT");
  ASSERT_TRUE(only.printer);
  mitsu(only).silenceAtNextMemoryCheckFor(60);
  d90Job(*this, "silent", 1);
  rescan();
  const std::string filed = "silent.zeloprintjob";
  auto in = [&](const fs::path& folder) {
    auto names = fs::exists(folder) ? folderNames(folder) : std::vector<std::string>{};
    return std::find(names.begin(), names.end(), filed) != names.end();
  };
  auto checks = [&] {
    auto names = mitsu(only).receivedMessages();
    return std::count(names.begin(), names.end(), "GD3");
  };
  for (int i = 0; i < 200 && checks() == 0; ++i) advance(0.25);
  ASSERT_EQ(checks(), 1);
  // Silent for a minute: the page waits, and is not sent to the printer again meanwhile.
  for (int i = 0; i < 4 * 50; ++i) advance(0.25);
  EXPECT_FALSE(in(failed()));
  EXPECT_FALSE(in(printed()));
  EXPECT_EQ(checks(), 1) << "tried again on a printer that has not answered";
  EXPECT_FALSE(only.printer->isAcceptingJobs());
  for (int i = 0; i < 400 && !in(printed()) && !in(failed()); ++i) advance(0.25);
  EXPECT_TRUE(in(printed()));
  EXPECT_FALSE(in(failed()));
  EXPECT_EQ(only.printer->currentPageCount(), 1);
  EXPECT_EQ(mitsu(only).sheets().size(), 1u);
  EXPECT_EQ(checks(), 2);
  EXPECT_TRUE(desktop->notifications.empty());
  only.device->unplug();
  settle();
}
