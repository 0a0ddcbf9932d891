# Build step of one library (cmake -P): fails when a source in its folders
# includes a header of this tree from a folder the library may not use.
# In: NAME, DIRS (its own folders), ALLOWED (folders it may include from),
# ALLOW_INCLUDES (single headers beyond those), MODULES (the tree's top
# folders: includes outside them are not ours), SOURCE_DIR, STAMP.

cmake_minimum_required(VERSION 3.25)

set(offences "")
foreach(dir ${DIRS})
  file(GLOB files ${SOURCE_DIR}/${dir}/*.cpp ${SOURCE_DIR}/${dir}/*.hpp)
  foreach(file ${files})
    file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line ${lines})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*$" "\\1" header "${line}")
      string(REGEX MATCH "^[^/]*" top "${header}")
      if(NOT top IN_LIST MODULES OR header IN_LIST ALLOW_INCLUDES)
        continue()
      endif()
      get_filename_component(header_dir ${header} DIRECTORY)
      if(NOT header_dir IN_LIST ALLOWED)
        file(RELATIVE_PATH shown ${SOURCE_DIR} ${file})
        string(APPEND offences "\n  ${shown}: #include \"${header}\"")
      endif()
    endforeach()
  endforeach()
endforeach()

if(offences)
  string(REPLACE ";" ", " allowed_shown "${ALLOWED}")
  message(FATAL_ERROR "tarvolin_${NAME} may include only from its own folders and those of its DEPS "
                      "(${allowed_shown}), not:${offences}")
endif()
file(TOUCH ${STAMP})
