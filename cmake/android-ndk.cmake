# The toolchain file of the android-arm64 preset: the NDK's own
# (build/cmake/android.toolchain.cmake under $ANDROID_NDK), taken as it is.
# Without ANDROID_NDK, or with one that holds no NDK, the configure stops
# here and says so, before CMake looks for a compiler.
if(NOT DEFINED ENV{ANDROID_NDK} OR "$ENV{ANDROID_NDK}" STREQUAL "")
  message(FATAL_ERROR "ANDROID_NDK is not set: set it to the Android NDK's folder, e.g. "
          "ANDROID_NDK=$HOME/Android/Sdk/ndk/26.1.10909125 cmake --preset android-arm64")
endif()
set(_uartlink_ndk_toolchain "$ENV{ANDROID_NDK}/build/cmake/android.toolchain.cmake")
if(NOT EXISTS "${_uartlink_ndk_toolchain}")
  message(FATAL_ERROR "ANDROID_NDK is $ENV{ANDROID_NDK}, which holds no NDK: "
          "${_uartlink_ndk_toolchain} is missing")
endif()
include("${_uartlink_ndk_toolchain}")
