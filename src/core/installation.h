// The installation's layout: where the agent finds its files, relative to
// the folder of its own executable, whatever the current directory is.
//
//   bin/<agent>              the executable
//   bin/htdocs/              DOCUMENT_FOLDER, the folder served
//   data/config/rt.xml       RUNTIME_CONFIG_FILE, the runtime configuration
//   log/Durnel.log           LOG_FILE, the agent log
//
// Each relative path is appended as text to the executable's folder (which
// ends with PATH_SEPARATOR, see platform/exe_path.h) and resolved by the file
// system when the file is opened.  A path that does not fit its buffer is
// never cut: the caller treats it as unusable.

#ifndef TAVRO_CORE_INSTALLATION_H
#define TAVRO_CORE_INSTALLATION_H

#include <cstddef>

#include "platform/exe_path.h"

#ifdef _WIN32
constexpr const char* DOCUMENT_FOLDER = ".\\htdocs";
constexpr const char* RUNTIME_CONFIG_FILE = "..\\data\\config\\rt.xml";
constexpr const char* LOG_FILE = "..\\log\\Durnel.log";
#else
constexpr const char* DOCUMENT_FOLDER = "./htdocs";
constexpr const char* RUNTIME_CONFIG_FILE = "../data/config/rt.xml";
constexpr const char* LOG_FILE = "../log/Durnel.log";
#endif

// The buffer for the log's full path, terminating zero included.
constexpr size_t LOG_PATH_MAX = 512;
// The buffer for every other full path (the configuration file, the document
// folder, the HTTP library's path options), terminating zero included.
constexpr size_t SERVER_PATH_MAX = 260;

#endif
