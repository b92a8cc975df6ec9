# The Debian package: "cmake --build build --target package" leaves
# quarvel-serving_<version>_<arch>.deb in the build directory.
#
# It carries whatever the project's install rules put in, under /usr: the
# daemon, the tools and quarvel-sign-model in /usr/bin, libquarvel_log.so.1 and
# libquarvel_inference.so.1 in /usr/lib (the daemon's run path $ORIGIN/../lib
# points there; the sonames collide with no Debian package), the systemd unit
# in /usr/lib/systemd/system, whose ExecStart is /usr/bin/quarvel-serving, and
# the nginx, Kubernetes and environment file examples with the docs in
# /usr/share/doc/quarvel-serving. The prefix is fixed because the unit names
# the binary's path.
#
# Included from the top-level CMakeLists.txt after every install rule's
# directory has been added; the rules themselves live beside their targets.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quarvel-serving)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "gRPC model-serving daemon for TorchScript models")
# The long description; CPack indents each line as the control file needs.
set(CPACK_PACKAGE_DESCRIPTION [=[
quarvel-serving loads one TorchScript model and answers gRPC Predict calls
with the model's outputs, beside the standard gRPC health and reflection
services. The package holds the daemon, its command-line tools, a systemd
template unit (one instance per device), and examples for a fleet behind
nginx and for Kubernetes.]=])
# Binaries go in without symbols, as Debian ships them.
set(CPACK_STRIP_FILES ON)

# Who answers for the package; set -DQUARVEL_PACKAGE_MAINTAINER="Name <mail>"
# when building one to hand out.
set(QUARVEL_PACKAGE_MAINTAINER "quarvel-serving maintainers <maintainers@quarvel-serving.invalid>"
  CACHE STRING "Maintainer field of the Debian package")
set(CPACK_PACKAGE_CONTACT "${QUARVEL_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QUARVEL_PACKAGE_MAINTAINER}")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends: computed by dpkg-shlibdeps from the binaries and libraries (gRPC,
# protobuf, libtorch, ...), so it names exactly the runtime packages
# of the Debian release that built it. The project's own libraries are found
# inside the package through the binaries' run path.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Added to those: the OpenMP build of OpenBLAS, which the engine library
# loads through its run path rather than as a library it links itself
# (engine/CMakeLists.txt).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libopenblas0-openmp")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
  "${CMAKE_BINARY_DIR}/lib")
# The shlibs file names the two libraries for dpkg-shlibdeps; a dpkg trigger
# runs ldconfig for them, and the maintainer scripts only reload systemd's
# view of the unit (deploy/debian). Strict permissions: the scripts 0755,
# the triggers file 0644.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  "${PROJECT_SOURCE_DIR}/deploy/debian/postinst"
  "${PROJECT_SOURCE_DIR}/deploy/debian/postrm"
  "${PROJECT_SOURCE_DIR}/deploy/debian/triggers")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# quarvel-sign-model is a Python 3 script; it needs python3-torch (and
# python3-numpy for .npy examples), which the daemon itself does not, and
# says so when it is missing. Merged with what dpkg-shlibdeps finds.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "python3-torch, python3-numpy")
# The unit needs systemd only where it is used, the fleet example nginx.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "systemd, nginx")

include(CPack)
