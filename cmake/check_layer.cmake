# Build step of one library (cmake -P): fails when a source in its folders
# names a header of this tree from a folder the library may not use, in an
# include line ("" or <>) or in a __has_include test, which would otherwise
# let a file reach a header the arrows forbid as long as it is there.
# In: NAME, DIRS (its own folders), ALLOWED (folders it may include from),
# ALLOW_INCLUDES (single headers beyond those), MODULES (the tree's top
# folders: includes outside them are not ours), SOURCE_DIR, STAMP.

cmake_minimum_required(VERSION 3.25)

set(offences "")
foreach(dir ${DIRS})
  file(GLOB files ${SOURCE_DIR}/${dir}/*.cpp ${SOURCE_DIR}/${dir}/*.hpp)
  foreach(file ${files})
    file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]|__has_include")
    foreach(line ${lines})
      # Each header the line names, as written: "x/y.hpp" or <x/y.hpp>.
      set(named "")
      if(line MATCHES "^[ \t]*#[ \t]*include[ \t]*(\"[^\"]*\"|<[^>]*>)")
        list(APPEND named "#include ${CMAKE_MATCH_1}")
      endif()
      string(REGEX MATCHALL "__has_include[ \t]*\\([ \t]*(\"[^\"]*\"|<[^>]*>)" tests "${line}")
      foreach(test ${tests})
        string(REGEX REPLACE "^__has_include[ \t]*\\([ \t]*" "" spelled "${test}")
        list(APPEND named "__has_include(${spelled})")
      endforeach()
      foreach(form ${named})
        string(REGEX REPLACE "^.*[\"<]([^\">]*)[\">].*$" "\\1" header "${form}")
        string(REGEX MATCH "^[^/]*" top "${header}")
        if(NOT top IN_LIST MODULES OR header IN_LIST ALLOW_INCLUDES)
          continue()
        endif()
        get_filename_component(header_dir ${header} DIRECTORY)
        if(NOT header_dir IN_LIST ALLOWED)
          file(RELATIVE_PATH shown ${SOURCE_DIR} ${file})
          string(APPEND offences "\n  ${shown}: ${form}")
        endif()
      endforeach()
    endforeach()
  endforeach()
endforeach()

if(offences)
  string(REPLACE ";" ", " allowed_shown "${ALLOWED}")
  message(FATAL_ERROR "tarvolin_${NAME} may include only from its own folders and those of its DEPS "
                      "(${allowed_shown}), not:${offences}")
endif()
file(TOUCH ${STAMP})
