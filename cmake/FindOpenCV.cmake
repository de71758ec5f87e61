# SPDX-License-Identifier: MIT
# find_package(OpenCV COMPONENTS core imgcodecs ...): OpenCV's own CMake
# package when it is installed, otherwise the modules asked for, found one by
# one. Either way the modules are the imported targets opencv_<module>.
#
# Debian ships OpenCVConfig.cmake only in libopencv-dev, which depends on the
# -dev package of every module (VTK, OpenMPI, Tesseract, GLEW, ...). The
# program needs three; libopencv-{core,imgcodecs,highgui}-dev bring their
# headers and libraries but no CMake package and no pkg-config file.
find_package(OpenCV CONFIG QUIET COMPONENTS ${OpenCV_FIND_COMPONENTS})
if(OpenCV_FOUND)
  return()
endif()

find_path(OpenCV_INCLUDE_DIR opencv2/core/version.hpp PATH_SUFFIXES opencv4)
if(OpenCV_INCLUDE_DIR)
  file(STRINGS ${OpenCV_INCLUDE_DIR}/opencv2/core/version.hpp version_lines
       REGEX "^#define CV_VERSION_(MAJOR|MINOR|REVISION) +[0-9]+")
  foreach(part MAJOR MINOR REVISION)
    string(REGEX REPLACE ".*#define CV_VERSION_${part} +([0-9]+).*" "\\1" OpenCV_VERSION_${part} "${version_lines}")
  endforeach()
  set(OpenCV_VERSION "${OpenCV_VERSION_MAJOR}.${OpenCV_VERSION_MINOR}.${OpenCV_VERSION_REVISION}")
endif()

# Every module's interface is built on core's (cv::Mat and the rest).
set(modules core ${OpenCV_FIND_COMPONENTS})
list(REMOVE_DUPLICATES modules)
foreach(module IN LISTS modules)
  find_library(OpenCV_${module}_LIBRARY opencv_${module})
  mark_as_advanced(OpenCV_${module}_LIBRARY)
  if(OpenCV_${module}_LIBRARY AND EXISTS ${OpenCV_INCLUDE_DIR}/opencv2/${module}.hpp)
    set(OpenCV_${module}_FOUND TRUE)
  endif()
endforeach()
mark_as_advanced(OpenCV_INCLUDE_DIR)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(OpenCV REQUIRED_VARS OpenCV_INCLUDE_DIR VERSION_VAR OpenCV_VERSION HANDLE_COMPONENTS)

if(OpenCV_FOUND)
  foreach(module IN LISTS modules)
    if(OpenCV_${module}_FOUND AND NOT TARGET opencv_${module})
      add_library(opencv_${module} UNKNOWN IMPORTED)
      set_target_properties(opencv_${module} PROPERTIES IMPORTED_LOCATION ${OpenCV_${module}_LIBRARY}
                                                        INTERFACE_INCLUDE_DIRECTORIES ${OpenCV_INCLUDE_DIR})
      if(NOT module STREQUAL core)
        set_property(TARGET opencv_${module} PROPERTY INTERFACE_LINK_LIBRARIES opencv_core)
      endif()
    endif()
  endforeach()
endif()
