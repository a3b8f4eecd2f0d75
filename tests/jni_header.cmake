# cmake -DJAVAC=... -DWORK=DIR -DOUTPUT=FILE -DSOURCE_DIR=java/src -P jni_header.cmake
#
# Has javac write the JNI headers of com.norvane.rfid.uartlink.uartlink and of
# the package's other classes with natives from the Java sources (the
# package's folder under SOURCE_DIR) and stores them as OUTPUT, every declaration marked noexcept
# as the bridge defines its natives. A bridge source compiled with OUTPUT
# included first then fails to compile when one of its natives differs from
# the Java declaration in return or parameter types.
cmake_minimum_required(VERSION 3.18)
file(GLOB SOURCES "${SOURCE_DIR}/com/norvane/rfid/uartlink/*.java")
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/h" "${WORK}/classes")
execute_process(
  COMMAND "${JAVAC}" -nowarn -h "${WORK}/h" -d "${WORK}/classes" ${SOURCES}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "javac -h failed (${rc})")
endif()
set(header "${WORK}/h/com_norvane_rfid_uartlink_uartlink.h")
if(NOT EXISTS "${header}")
  message(FATAL_ERROR "javac wrote no JNI header for com.norvane.rfid.uartlink.uartlink")
endif()
# The other classes with natives (PortNatives, the handles' natives) come
# after it, each header guarded by its own name.
file(GLOB others "${WORK}/h/*.h")
list(REMOVE_ITEM others "${header}")
list(SORT others)
file(READ "${header}" text)
foreach(other IN LISTS others)
  file(READ "${other}" more)
  string(APPEND text "${more}")
endforeach()
string(REGEX MATCHALL "JNIEXPORT " decls "${text}")
list(LENGTH decls n_decls)
# Each declaration ends in its parameter list "(JNIEnv *, jclass, ...);".
string(REGEX REPLACE "(\\(JNIEnv \\*[^();]*\\));" "\\1 noexcept;" text "${text}")
string(REGEX MATCHALL "\\) noexcept" marked "${text}")
list(LENGTH marked n_marked)
if(n_decls EQUAL 0 OR NOT n_decls EQUAL n_marked)
  message(FATAL_ERROR "unexpected JNI header: ${n_decls} natives, ${n_marked} parameter lists")
endif()
file(WRITE "${WORK}/natives.h" "${text}")
execute_process(COMMAND "${CMAKE_COMMAND}" -E copy_if_different "${WORK}/natives.h" "${OUTPUT}")
