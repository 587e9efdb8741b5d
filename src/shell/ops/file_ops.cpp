// Files and attachments the page shows or opens.
#include "core/core.h"
#include "shell/ops/binder.h"
#include "shell/ops/links.h"

namespace orvy::shell::ops {

void AddFileOperations(Registry& r) {
  // The service's stored files go through the local file route, which streams them; any
  // other address is fetched once and handed over as a data URI.
  r.Add(Bind("FetchFile", {"path"},
             "\"/files/...\" becomes \"/orvy/file/files/...\" with no request; anything else a data URI "
             "(Core.FetchFileDataURI)",
             "text", [](const Context& c, std::string path) -> Result<std::string> {
               if (path.rfind("/files/", 0) == 0) return "/orvy/file" + path;
               return c.core->FetchFileDataURI(path);
             }));
  // Only web links leave the program; nothing is reported either way.
  r.Add(Bind("OpenAttachment", {"address"},
             "a path (\"/...\") gets the current server in front; a web link (http or https, with a host) is "
             "opened outside",
             "nothing", [](const Context& c, std::string address) {
               if (address.rfind("/", 0) == 0) address = c.core->BaseURL() + address;
               if (WebLink(address) && c.open_external) (void)c.open_external(address);
             }));
}

}  // namespace orvy::shell::ops
