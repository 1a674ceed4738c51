# Installs the build into PREFIX and checks that every file a desktop needs is in place.
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${PREFIX}"
    RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "cmake --install failed: ${status}")
endif()
set(id com.quintavell.Pictoquill)
foreach(path bin/pictoquill share/applications/${id}.desktop share/dbus-1/services/${id}.service
        share/metainfo/${id}.metainfo.xml share/icons/hicolor/scalable/apps/${id}.svg
        share/icons/hicolor/16x16/apps/${id}.png share/icons/hicolor/48x48/apps/${id}.png
        share/icons/hicolor/256x256/apps/${id}.png share/icons/hicolor/512x512/apps/${id}.png
        share/icons/hicolor/symbolic/apps/${id}-tray-idle-symbolic.svg
        share/icons/hicolor/symbolic/apps/${id}-tray-ellipsis-symbolic.svg
        share/icons/hicolor/symbolic/apps/${id}-tray-spinner-0-symbolic.svg
        share/icons/hicolor/symbolic/apps/${id}-tray-spinner-11-symbolic.svg)
    if(NOT EXISTS "${PREFIX}/${path}")
        message(FATAL_ERROR "not installed: ${path}")
    endif()
endforeach()
file(READ "${PREFIX}/share/applications/${id}.desktop" desktop)
# The installed binary by its path: the user's ~/.local/bin need not be on the desktop's PATH.
foreach(line "Exec=${PREFIX}/bin/pictoquill %F" "TryExec=${PREFIX}/bin/pictoquill" "DBusActivatable=true"
        "StartupNotify=true" "MimeType=image/png;image/jpeg;" "image/avif;")
    string(FIND "${desktop}" "${line}" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "the desktop file lacks “${line}”")
    endif()
endforeach()
file(READ "${PREFIX}/share/dbus-1/services/${id}.service" service)
string(FIND "${service}" "Name=${id}" at)
if(at EQUAL -1)
    message(FATAL_ERROR "the D-Bus service file does not name ${id}")
endif()
string(FIND "${service}" "Exec=${PREFIX}/bin/pictoquill" at)
if(at EQUAL -1)
    message(FATAL_ERROR "the D-Bus service file does not start the installed binary: ${service}")
endif()
# Each turn of the spinner is the drawing turned by another twelfth.
file(READ "${PREFIX}/share/icons/hicolor/symbolic/apps/${id}-tray-spinner-3-symbolic.svg" frame)
string(FIND "${frame}" "<g id=\"spokes\" transform=\"rotate(90 8 8)\"" at)
if(at EQUAL -1)
    message(FATAL_ERROR "the fourth spinner frame is not turned by 90 degrees")
endif()
# The installed files are what the manifest lists, so that they can be removed again.
file(STRINGS "${BUILD_DIR}/install_manifest.txt" manifest)
foreach(path share/applications/${id}.desktop share/dbus-1/services/${id}.service)
    list(FIND manifest "${PREFIX}/${path}" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "the install manifest lacks ${path}")
    endif()
endforeach()
