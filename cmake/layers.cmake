# The one rule of the back end's layers (docs: architecture.md's table):
# each folder of src/ and the folders its files may include besides its own.
# Naming a folder brings its subfolders (ai brings ai/tokenizer); a subfolder
# with a row of its own is a layer of its own (ai/tokenizer: base only).
#
# Each library compiles against an include root of its own under
# build/layers/ that holds only these folders (symlinks into src/), so the
# compiler refuses any other include. scripts/check-layers reads the
# kavo_may_include lines below, one per line, to refuse what the compiler
# cannot: ".." and <...> paths, and includes of other folders' files.

function(kavo_may_include folder)
  set_property(GLOBAL APPEND PROPERTY KAVO_LAYER_FOLDERS ${folder})
  set_property(GLOBAL PROPERTY KAVO_MAY_INCLUDE_${folder} ${ARGN})
endfunction()

kavo_may_include(base)
kavo_may_include(runtime      base)
kavo_may_include(store        base)
kavo_may_include(media        base runtime)
kavo_may_include(ai           base runtime store media)
kavo_may_include(ai/tokenizer base)
kavo_may_include(ingest       base runtime store media ai)
kavo_may_include(update       base)
kavo_may_include(app          base runtime store media ai ingest update)
kavo_may_include(shell        base runtime store media ai ingest update app)

# Gives `target` the include root of layer `folder` (PRIVATE: a library's
# users compile against their own root).
function(kavo_layer_includes target folder)
  get_property(known GLOBAL PROPERTY KAVO_LAYER_FOLDERS)
  if(NOT folder IN_LIST known)
    message(FATAL_ERROR "layers: ${folder} has no kavo_may_include line")
  endif()
  get_property(may GLOBAL PROPERTY KAVO_MAY_INCLUDE_${folder})
  string(REPLACE "/" "_" root_name "${folder}")
  set(root "${CMAKE_BINARY_DIR}/layers/${root_name}")
  # Rebuilt at each configure, so a folder taken off the row is gone. The
  # removal deletes the links, never what they point to.
  file(REMOVE_RECURSE "${root}")
  file(MAKE_DIRECTORY "${root}")
  set(folders ${folder} ${may})
  foreach(f IN LISTS folders)
    if(NOT IS_DIRECTORY "${CMAKE_SOURCE_DIR}/src/${f}")
      message(FATAL_ERROR "layers: ${folder} may include ${f}, which is no folder of src/")
    endif()
    # A folder already brought by a parent named on the row needs no link
    # (and one made through the parent's link would land in src/).
    set(covered FALSE)
    foreach(g IN LISTS folders)
      string(FIND "${f}" "${g}/" at)
      if(at EQUAL 0)
        set(covered TRUE)
      endif()
    endforeach()
    if(covered)
      continue()
    endif()
    get_filename_component(parent "${root}/${f}" DIRECTORY)
    file(MAKE_DIRECTORY "${parent}")
    file(CREATE_LINK "${CMAKE_SOURCE_DIR}/src/${f}" "${root}/${f}" SYMBOLIC)
  endforeach()
  target_include_directories(${target} PRIVATE "${root}")
endfunction()
