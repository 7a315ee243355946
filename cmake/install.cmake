# `cmake --install` (scripts/install): the program, the ONNX Runtime library
# it looks for in ../lib, its desktop entry, AppStream metainfo and icons, so
# the desktop's launcher, dock and switcher show it. The page is embedded in
# the program: no asset files. The identifier `app.kavo.photos` names the
# desktop entry, the icon and the window's class (src/shell/main.cpp).
set(KAVO_APP_ID app.kavo.photos)

# The hicolor sizes the desktops ask for, scaled from ui/icon.png (512 px).
find_program(KAVO_VIPS vips REQUIRED)
set(KAVO_ICON_SIZES 16 24 32 48 64 128 256 512)
set(kavo_icons)
foreach(size IN LISTS KAVO_ICON_SIZES)
  set(icon ${CMAKE_BINARY_DIR}/icons/hicolor/${size}x${size}/apps/${KAVO_APP_ID}.png)
  add_custom_command(OUTPUT ${icon}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/icons/hicolor/${size}x${size}/apps
    COMMAND ${KAVO_VIPS} thumbnail ${CMAKE_SOURCE_DIR}/ui/icon.png ${icon}[strip] ${size} --height ${size}
    DEPENDS ${CMAKE_SOURCE_DIR}/ui/icon.png VERBATIM)
  list(APPEND kavo_icons ${icon})
endforeach()
add_custom_target(kavo_icons ALL DEPENDS ${kavo_icons})

configure_file(${CMAKE_SOURCE_DIR}/data/${KAVO_APP_ID}.metainfo.xml
  ${CMAKE_BINARY_DIR}/data/${KAVO_APP_ID}.metainfo.xml @ONLY)

# A generator expression: this file is read before cmake/shell.cmake makes `kavo`.
install(PROGRAMS $<TARGET_FILE:kavo> DESTINATION bin)
# "lib", not the multiarch libdir: the place src/app/ort_locate looks.
install(FILES ${KAVO_ORT_DIR}/lib/libonnxruntime.so.1 DESTINATION lib)
install(FILES ${CMAKE_SOURCE_DIR}/data/${KAVO_APP_ID}.desktop DESTINATION share/applications)
install(FILES ${CMAKE_BINARY_DIR}/data/${KAVO_APP_ID}.metainfo.xml DESTINATION share/metainfo)
install(DIRECTORY ${CMAKE_BINARY_DIR}/icons/hicolor DESTINATION share/icons)
