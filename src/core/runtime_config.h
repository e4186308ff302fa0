// The installation's runtime configuration file, an XML list of keyed
// settings.  The agent reads one of them, its listening specification, from
//
//   <config>
//     <Field keyId="ZelmoAgent">
//       <item_property><value>127.0.0.1:9998</value></item_property>
//     </Field>
//   </config>
//
// and never writes the file.

#ifndef TAVRO_CORE_RUNTIME_CONFIG_H
#define TAVRO_CORE_RUNTIME_CONFIG_H

#include <cstddef>
#include <memory>

class TiXmlDocument;

// The largest file read, in bytes; far above any real configuration.
constexpr size_t RUNTIME_CONFIG_SIZE_LIMIT = 1024 * 1024;

// The key of the agent's entry.
constexpr const char* AGENT_CONFIG_KEY = "ZelmoAgent";

// Reads and parses the whole file at `path` as UTF-8, whatever encoding its
// declaration names (a UTF-8 byte-order mark is skipped; CR LF and lone CR
// become line ends).  Returns the document, or nullptr when the file is
// missing or unreadable, not a regular file (a FIFO, a device, a folder: a
// link to one counts as one), larger than RUNTIME_CONFIG_SIZE_LIMIT bytes,
// empty or white space only, or rejected by the XML parser (which also
// rejects elements nested more than TIXML_MAX_ELEMENT_DEPTH levels deep).
// Returns promptly whatever is at the path.  Any content, however broken, gives
// one of these two results and never reads outside the file's text.
std::unique_ptr<TiXmlDocument> load_runtime_config(const char* path);

// Returns the text of config / Field[keyId="ZelmoAgent"] / item_property /
// value (after the parser's white-space handling), or nullptr when any piece is
// missing or the value has no usable text (empty or white space only).  Only
// the first Field with the agent's key is considered.  The text is owned by
// `document` and lives as long as it does.
const char* find_listen_spec(const TiXmlDocument& document);

#endif
