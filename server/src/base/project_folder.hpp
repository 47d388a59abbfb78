// Which folders may be a project: the agent writes its index and notes (.qyx) into a project and
// runs commands in it, so the file system's root, the system's own top-level folders and folders
// of other users are never taken as one.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace qyx::base {

// Nothing when `path` may be a project folder; else the refusal's text, the same for every
// reason: "project: нужен абсолютный путь к папке проекта, получено \"<path>\"" (the first 200
// characters of it). Refused: a path that is not absolute or holds NUL; "/" and the top-level
// system folders (/bin, /boot, /dev, /etc, /lib…, /proc, /run, /sbin, /sys, /usr, /var and the
// like), by any spelling or link that names them, and anything below /dev, /proc and /sys; an
// existing folder that this process's user neither owns nor may write. A folder that does not
// exist yet passes the last check.
std::optional<std::string> project_folder_refusal(std::string_view path);

}  // namespace qyx::base
