# What wine cannot show: calls that work in a test prefix but break on Windows machines whose
# profile path holds characters outside the ANSI code page. Every source built for Windows (all
# of src/ but the Linux-side *_posix.cpp files) reads the environment through
# platform::process_env(), opens files through the platform layer's wide calls, and calls no
# narrow ("...A") Windows function. Run as: cmake -DSRC=<src folder> -P windows_calls_check.cmake
if(NOT SRC)
  message(FATAL_ERROR "SRC not set")
endif()
file(GLOB_RECURSE sources ${SRC}/*.cpp ${SRC}/*.h)
# The Linux side, and the GTK shell that is built only there.
list(FILTER sources EXCLUDE REGEX "_posix\\.cpp$")
list(FILTER sources EXCLUDE REGEX "/desktop/(desktop_app|desktop_entry|gtk_util|tray)\\.(cpp|h)$")
# The one place that reads the environment, on the Linux side.
set(rules
  "(^|[^A-Za-z0-9_])_?w?getenv[ ]*\\(|the environment goes through platform::process_env() (the wide block on Windows)"
  "(^|[^A-Za-z0-9_])_w?putenv|the environment goes through platform::process_env() (the wide block on Windows)"
  "(^|[^A-Za-z0-9_])_?w?fopen[ ]*\\(|files open through the platform layer (wide paths on Windows)"
  "std::[io]?fstream|files open through the platform layer (wide paths on Windows)"
  "(^|[^A-Za-z0-9_])[A-Z][a-z][A-Za-z0-9]*[a-z]A[ ]*\\(|a narrow Windows call reads and writes text in the ANSI code page"
  "reuse_address|listening addresses are claimed through platform::claim_listen_address (exclusive on Windows)"
  "std::system_category\\(\\),|system texts come from platform::win::system_error (UTF-8 from FormatMessageW)")
set(found "")
foreach(rule ${rules})
  string(FIND "${rule}" "|" bar REVERSE)
  string(SUBSTRING "${rule}" 0 ${bar} pattern)
  math(EXPR after "${bar} + 1")
  string(SUBSTRING "${rule}" ${after} -1 reason)
  foreach(source ${sources})
    file(STRINGS ${source} hits REGEX "${pattern}")
    foreach(line IN LISTS hits)
      # Comments may name what they avoid.
      if(NOT line MATCHES "^[ ]*//")
        file(RELATIVE_PATH shown ${SRC} ${source})
        string(APPEND found "src/${shown}: ${reason}\n    ${line}\n")
      endif()
    endforeach()
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "Calls the Windows side must not make:\n${found}")
endif()
message(STATUS "${CMAKE_CURRENT_LIST_FILE}: clean")
