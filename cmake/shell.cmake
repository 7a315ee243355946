# The desktop shell (GTK 3 + WebKitGTK 4.1) and the executable `kavo`.
file(GLOB KAVO_SHELL_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/shell/*.cpp)
list(FILTER KAVO_SHELL_SOURCES EXCLUDE REGEX "/src/shell/main\\.cpp$")
add_library(kavo_shell STATIC ${KAVO_SHELL_SOURCES})
kavo_layer_includes(kavo_shell shell)
target_link_libraries(kavo_shell PUBLIC kavo_app kavo_assets PkgConfig::GTK3 PkgConfig::WEBKIT)
# The version the shell reports to an automation session.
target_compile_definitions(kavo_shell PRIVATE KAVO_VERSION_MAJOR=${PROJECT_VERSION_MAJOR}
  KAVO_VERSION_MINOR=${PROJECT_VERSION_MINOR} KAVO_VERSION_PATCH=${PROJECT_VERSION_PATCH})

add_executable(kavo ${CMAKE_SOURCE_DIR}/src/shell/main.cpp)
kavo_layer_includes(kavo shell)
target_link_libraries(kavo PRIVATE kavo_shell)
# The ONNX Runtime library is looked for beside the executable.
set_target_properties(kavo PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
# Installed as a target, so that the installed copy carries its run path to
# the runtime library's private directory (cmake/install.cmake); the build
# tree's copy finds the library beside itself.
set_target_properties(kavo PROPERTIES INSTALL_RPATH "$ORIGIN/../lib/kavo")
install(TARGETS kavo RUNTIME DESTINATION bin)
