#pragma once
// The relaunch agent as a systemd user unit: written from the template in resources/ into
// $XDG_CONFIG_HOME/systemd/user (its ExecStart starts this program with "-fromlaunchagent",
// Restart=on-failure), enabled and disabled with `systemctl --user`, always run with an argument list.
// Where there is no user systemd the operations log one line and do nothing else.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/WENDRO_SystemInfo.h"

namespace ZELO_LaunchAgent {

using ToolRunner = std::function<std::optional<WENDRO_shell::CommandResult>(const std::string& program,
                                                                           const std::vector<std::string>& args)>;
// The runner of systemctl; the product's runs it from PATH. Tests record the calls instead.
void setToolRunner(ToolRunner runner);
std::optional<WENDRO_shell::CommandResult> runTool(const std::vector<std::string>& args, bool discardErrors = false);

// "<bundle identifier in lower case>.service"
std::string agentName(const std::string& bundleIdentifier);
std::string agentFolder();
std::string agentPath(const std::string& bundleIdentifier);
// The template: the resource named like the unit, else "template.agent.service".
std::optional<std::string> templatePath(const std::string& bundleIdentifier);
// The template with its ExecStart set to the program (quoted for systemd) and "-fromlaunchagent",
// followed by an Environment= line per "NAME=value" of environment.
std::string unitFromTemplate(const std::string& templateText, const std::string& program,
                             const std::vector<std::string>& environment = {});
// One ExecStart word as systemd reads it back: quoted, with \ " $ % escaped.
std::string systemdQuote(const std::string& word);
// One Environment= assignment as systemd reads it back: quoted, with \ " % and line ends escaped.
std::string systemdEnvironmentQuote(const std::string& assignment);
// "NAME=value" of each variable of this program's own that is set (the emulated printers, the
// resources, the conversion service, the framework's data, Qt's platform): the service manager's
// environment is not the shell's, so the unit's copy is given them to do what this copy was asked.
std::vector<std::string> programEnvironment();
// A user service manager answers.
bool userSystemdAvailable();

}  // namespace ZELO_LaunchAgent
