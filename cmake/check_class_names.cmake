# Build step (cmake -P): fails when one class or struct name is defined at
# namespace scope in two libraries (or in two files of one). The program
# links every library, so two such classes of one name break the
# one-definition rule: the linker keeps one copy of their inline members for
# both, and only some builds show it. Nested types and classes inside an
# unnamed namespace or a function are left out: they cannot meet another
# file's class.
# In: LIBRARIES (entries "<name>:<folder>,<folder>..."), SOURCE_DIR, STAMP.

cmake_minimum_required(VERSION 3.25)

string(ASCII 1 semi)  # stands for ';' so that code splits into CMake lists cleanly

# The code of a source without comments, literals, preprocessor lines and
# the characters that CMake lists treat specially.
function(code_of file out_var)
  file(READ ${file} text)
  string(REPLACE "\r" "" text "${text}")
  string(REPLACE "\\\n" "" text "${text}")
  # Raw strings with an empty delimiter, the only kind this tree uses.
  string(REGEX REPLACE "R\"\\(([^)]|\\)+[^)\"])*\\)+\"" "\"\"" text "${text}")
  # Literals and comments in one pass, so each is recognised where it starts.
  string(REGEX REPLACE
    "\"([^\"\\\\\n]|\\\\.)*\"|'(\\\\.[^'\n]*|[^'\\\\\n])'|//[^\n]*|/\\*([^*]|\\*+[^*/])*\\*+/"
    " " text "${text}")
  string(REGEX REPLACE "(^|\n)[ \t]*#[^\n]*" "\n" text "${text}")
  string(REPLACE ";" "${semi}" text "${text}")
  string(REPLACE "[" "(" text "${text}")
  string(REPLACE "]" ")" text "${text}")
  set(${out_var} "${text}" PARENT_SCOPE)
endfunction()

# Names of the classes and structs a source defines at namespace scope.
function(class_names_of file out_var)
  code_of(${file} code)
  string(REGEX MATCHALL "[^{}${semi}]*[{}${semi}]" pieces "${code}")
  set(names "")
  set(depth 0)          # open braces
  set(outer_depth 0)    # how many of them, from the outside, are named namespaces
  foreach(piece IN LISTS pieces)
    string(REGEX REPLACE "[ \t\n]+" " " piece "${piece}")
    string(STRIP "${piece}" piece)
    if(piece MATCHES "}$")
      if(depth GREATER 0)
        math(EXPR depth "${depth} - 1")
      endif()
      if(outer_depth GREATER depth)
        set(outer_depth ${depth})
      endif()
      continue()
    endif()
    if(NOT piece MATCHES "{$")
      continue()
    endif()
    string(REGEX REPLACE " ?{$" "" head "${piece}")
    set(at_namespace_scope FALSE)
    if(outer_depth EQUAL depth)
      set(at_namespace_scope TRUE)
    endif()
    math(EXPR depth "${depth} + 1")
    if(NOT at_namespace_scope)
      continue()
    endif()
    # extern "C" (its text already blanked) and named namespaces keep the
    # scope; an unnamed namespace does not.
    if(head MATCHES "^(inline )?namespace [A-Za-z_][A-Za-z0-9_:]*$" OR head MATCHES "^extern$")
      set(outer_depth ${depth})
    elseif(head MATCHES "^(template ?<.*> ?)?(class|struct) (alignas ?\\(.*\\) |\\(\\(.*\\)\\) )*([A-Za-z_][A-Za-z0-9_]*)( final)?( ?:[^:].*)?$")
      list(APPEND names ${CMAKE_MATCH_4})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES names)
  set(${out_var} ${names} PARENT_SCOPE)
endfunction()

set(all_names "")
set(seen "")  # a folder that two libraries compile is one place, not two
foreach(entry IN LISTS LIBRARIES)
  string(REGEX REPLACE ":.*$" "" library "${entry}")
  string(REGEX REPLACE "^[^:]*:" "" dirs "${entry}")
  string(REPLACE "," ";" dirs "${dirs}")
  foreach(dir IN LISTS dirs)
    file(GLOB files ${SOURCE_DIR}/${dir}/*.cpp ${SOURCE_DIR}/${dir}/*.hpp)
    foreach(file IN LISTS files)
      if(file IN_LIST seen)
        continue()
      endif()
      list(APPEND seen ${file})
      class_names_of(${file} names)
      file(RELATIVE_PATH shown ${SOURCE_DIR} ${file})
      foreach(name IN LISTS names)
        list(APPEND all_names ${name})
        list(APPEND "where_${name}" "tarvolin_${library} (${shown})")
      endforeach()
    endforeach()
  endforeach()
endforeach()

list(REMOVE_DUPLICATES all_names)
list(SORT all_names)
set(offences "")
foreach(name IN LISTS all_names)
  list(LENGTH "where_${name}" count)
  if(count GREATER 1)
    string(REPLACE ";" ", " where "${where_${name}}")
    string(APPEND offences "\n  ${name}: ${where}")
  endif()
endforeach()

if(offences)
  message(FATAL_ERROR "A class or struct name may be defined in one place only "
                      "(rename all but one):${offences}")
endif()
file(TOUCH ${STAMP})
