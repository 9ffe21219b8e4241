#pragma once
// The Halden folder as a folder set: a kind with its own registry, whose default set "Halden" lies on
// the Halden folder of the settings. Nothing in the program makes, loads or saves a set of this kind:
// the job intake reads the Halden folder from the settings itself. Its enabled and automatic flags
// are plain fields, never stored, announced or saved.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "app/ZELO_FolderSet.h"

class ZELO_HaldenPath : public ZELO_FolderSet {
 public:
  static constexpr const char* kClassName = "ZELO_HaldenPath";
  static constexpr const char* kDefaultName = "Halden";
  // The settings key of the Halden folder, and the folder used while it holds none.
  static constexpr const char* kHaldenFolderKey = "prefUrlZeloHaldenFolder";
  static constexpr const char* kDefaultHaldenFolder = "~/ZELO Linux Share Folder/Zelo-Halden Folder";
  using Ptr = std::shared_ptr<ZELO_HaldenPath>;
  static Ptr makeWithNameURL(const std::string& name, const zelo::Url& url);

  // ---- the kind ----
  static ZELO_FolderSetKind& kind();
  ZELO_FolderSetKind& folderSetKind() const override { return kind(); }
  static std::vector<ZELO_FolderSetPtr> folderSets() { return kind().folderSets(); }
  // The first set of the registry (made on first use), or nothing when the registry is empty.
  static Ptr defaultFolder();
  // The Halden folder of the settings (a path, "~" for the home folder, or a file URL), standardized;
  // kDefaultHaldenFolder when none is set.
  static zelo::Url urlLocalHalden();

  // The folder's "Jobs To Be Printed---NEW".
  zelo::Url urlForJobsPending() const;
  void resetToDefault() { setURL(urlLocalHalden()); }
  bool enabled() const override { return enabled_; }
  void setEnabled(bool enabled) override { enabled_ = enabled; }
  bool automatic() const { return automatic_; }
  void setAutomatic(bool automatic) { automatic_ = automatic; }

  std::string archiveClassName() const override { return kClassName; }

 private:
  ZELO_HaldenPath() = default;
  std::atomic<bool> enabled_{false};
  std::atomic<bool> automatic_{false};
};
