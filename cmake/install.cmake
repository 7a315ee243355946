# `cmake --install` (scripts/install): the program, the ONNX Runtime library
# in a directory of its own, its desktop entry, AppStream metainfo and icons,
# so the desktop's launcher, dock and switcher show it. The page is embedded
# in the program: no asset files. The identifier `app.kavo.photos` names the
# desktop entry, the icon and the window's class (src/shell/main.cpp).
set(KAVO_APP_ID app.kavo.photos)

# The hicolor sizes the desktops ask for, drawn from the icon's SVG by vips
# (librsvg underneath). ui/icon.png, the page's and the window's icon, is
# the 512 px one, kept in the source for the page served from ui/
# (tests/shell's icon test keeps the two the same picture).
find_program(KAVO_VIPS vips REQUIRED)
set(KAVO_ICON_SVG ${CMAKE_SOURCE_DIR}/data/${KAVO_APP_ID}.svg)
set(KAVO_ICON_SIZES 16 24 32 48 64 128 256 512)
set(kavo_icons)
foreach(size IN LISTS KAVO_ICON_SIZES)
  set(icon ${CMAKE_BINARY_DIR}/icons/hicolor/${size}x${size}/apps/${KAVO_APP_ID}.png)
  add_custom_command(OUTPUT ${icon}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/icons/hicolor/${size}x${size}/apps
    COMMAND ${KAVO_VIPS} thumbnail ${KAVO_ICON_SVG} ${icon}[strip] ${size} --height ${size}
    DEPENDS ${KAVO_ICON_SVG} VERBATIM)
  list(APPEND kavo_icons ${icon})
endforeach()
add_custom_target(kavo_icons ALL DEPENDS ${kavo_icons})

configure_file(${CMAKE_SOURCE_DIR}/data/${KAVO_APP_ID}.metainfo.xml
  ${CMAKE_BINARY_DIR}/data/${KAVO_APP_ID}.metainfo.xml @ONLY)

# The runtime library goes to lib/kavo/, a directory of the program's own,
# so that a packaged ONNX Runtime of another version in the public lib/ can
# neither be taken for it nor clash with it. The installed program finds it
# there by its run path (cmake/shell.cmake installs `kavo`), and
# src/app/ort_locate pins it at start.
install(FILES ${KAVO_ORT_DIR}/lib/libonnxruntime.so.1 DESTINATION lib/kavo)
install(FILES ${CMAKE_SOURCE_DIR}/data/${KAVO_APP_ID}.desktop DESTINATION share/applications)
install(FILES ${CMAKE_BINARY_DIR}/data/${KAVO_APP_ID}.metainfo.xml DESTINATION share/metainfo)
install(DIRECTORY ${CMAKE_BINARY_DIR}/icons/hicolor DESTINATION share/icons)
install(FILES ${KAVO_ICON_SVG} DESTINATION share/icons/hicolor/scalable/apps)
