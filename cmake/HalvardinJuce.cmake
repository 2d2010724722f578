# One static library holds the JUCE modules, compiled once with one configuration.
# It re-exports their include paths and definitions, so that our code, the plug-in
# wrapper, the scanner, the tests and the fixture plug-ins all see the same setup.
add_library(halvardin_juce STATIC)
target_link_libraries(halvardin_juce
    PRIVATE
        juce::juce_core
        juce::juce_events
        juce::juce_data_structures
        juce::juce_graphics
        juce::juce_gui_basics
        juce::juce_gui_extra
        juce::juce_audio_basics
        juce::juce_audio_formats
        juce::juce_audio_processors
        juce::juce_dsp
    PUBLIC
        juce::juce_recommended_config_flags
        # Debian's JUCE takes libpng, libjpeg and curl from the system.
        juce::pkgconfig_JUCE_IMG_LINUX_DEPS
        juce::pkgconfig_JUCE_CURL_LINUX_DEPS)
target_compile_definitions(halvardin_juce
    PUBLIC
        JUCE_PLUGINHOST_VST3=1
        JUCE_PLUGINHOST_VST=0
        JUCE_PLUGINHOST_LADSPA=0
        JUCE_PLUGINHOST_LV2=0
        JUCE_USE_FLAC=0
        JUCE_USE_OGGVORBIS=0
        JUCE_USE_MP3AUDIOFORMAT=0
        JUCE_USE_LAME_AUDIO_FORMAT=0
        JUCE_USE_WINDOWS_MEDIA_FORMAT=0
        JUCE_WEB_BROWSER=0
        JUCE_USE_CURL=1
        JUCE_LOAD_CURL_SYMBOLS_LAZILY=0
        JUCE_MODAL_LOOPS_PERMITTED=1
        JUCE_STRICT_REFCOUNTEDPOINTER=1
        JUCE_DISPLAY_SPLASH_SCREEN=0
        JUCE_REPORT_APP_USAGE=0
        JUCE_VST3_CAN_REPLACE_VST2=0
        JUCE_SILENCE_XCODE_15_LINKER_WARNING=1)
# The framework's own web view stays out: WebKitGTK runs only in the web-view helper program
# (surfaces/webview/helper), so the plug-in neither links nor loads GTK or WebKit.

target_compile_definitions(halvardin_juce INTERFACE
    $<TARGET_PROPERTY:halvardin_juce,COMPILE_DEFINITIONS>)
target_include_directories(halvardin_juce INTERFACE
    $<TARGET_PROPERTY:halvardin_juce,INCLUDE_DIRECTORIES>)
set_target_properties(halvardin_juce PROPERTIES POSITION_INDEPENDENT_CODE ON)
