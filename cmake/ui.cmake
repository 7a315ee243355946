# The embedded front end: ui/ compressed with Brotli by a build step of our
# own into a generated table, compiled into the static library kavo_assets.
add_executable(kavo_embed_assets ${CMAKE_SOURCE_DIR}/tools/embed_assets.cpp)
target_link_libraries(kavo_embed_assets PRIVATE PkgConfig::BROTLI)

# Table order of the stored files.
set(KAVO_UI_FILES
  styles.css error.html icon.png app.js locales/en-US.json index.html
  locales/zh-CN.json i18n.js locales/messages.js)
set(KAVO_BRIDGE_SCRIPT ${CMAKE_SOURCE_DIR}/src/shell/bridge.js)
set(KAVO_ASSETS_CPP ${CMAKE_BINARY_DIR}/generated/kavo_assets_data.cpp)

set(kavo_ui_args)
set(kavo_ui_deps)
foreach(f IN LISTS KAVO_UI_FILES)
  list(APPEND kavo_ui_args "/${f}=${CMAKE_SOURCE_DIR}/ui/${f}")
  list(APPEND kavo_ui_deps ${CMAKE_SOURCE_DIR}/ui/${f})
endforeach()

add_custom_command(
  OUTPUT ${KAVO_ASSETS_CPP}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND kavo_embed_assets ${KAVO_ASSETS_CPP} --bridge ${KAVO_BRIDGE_SCRIPT} ${kavo_ui_args}
  DEPENDS kavo_embed_assets ${kavo_ui_deps} ${KAVO_BRIDGE_SCRIPT}
  COMMENT "Compressing the front end"
  VERBATIM)

add_library(kavo_assets STATIC ${CMAKE_SOURCE_DIR}/src/shell/assets/assets.cpp ${KAVO_ASSETS_CPP})
kavo_layer_includes(kavo_assets shell)
target_link_libraries(kavo_assets PUBLIC PkgConfig::BROTLI)
