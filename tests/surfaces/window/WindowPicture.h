#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

// Last: Xlib's macros (None, Bool, Status) would otherwise break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace morlex::test
{
/** What a picture of the rack's window holds, by the colours of its parts. */
struct WindowPicture
{
    int background = 0, page = 0, white = 0, other = 0;
    int light = 0; // of any kind: pixels light in every channel, as a toolkit's default ground is

    int total() const { return background + page + white + other; }
    bool showsSomething() const { return total() > 0 && background * 2 > total() && (page > 0 || white > 0); }
    bool showsPage() const { return total() > 0 && background * 2 > total() && page > 0; }

    /** Takes the area from the X server's root window and counts "page" (the page's own text
        colour), "white" (the fallback text) and the window's ground; writes a PNG when given a file. */
    static WindowPicture take (Display* display, juce::Rectangle<int> area, const juce::File& file = {})
    {
        WindowPicture counts;
        XImage* image = XGetImage (display, DefaultRootWindow (display), area.getX(), area.getY(),
                                   (unsigned) area.getWidth(), (unsigned) area.getHeight(), AllPlanes, ZPixmap);
        if (image == nullptr)
            return counts;

        juce::Image copy (juce::Image::RGB, area.getWidth(), area.getHeight(), false);
        for (int y = 0; y < area.getHeight(); ++y)
            for (int x = 0; x < area.getWidth(); ++x)
            {
                const auto pixel = XGetPixel (image, x, y) & 0xffffff;
                if ((pixel & 0xc0c0c0) == 0xc0c0c0)
                    ++counts.light;
                copy.setPixelAt (x, y, juce::Colour ((juce::uint32) (0xff000000 | pixel)));
                // The editor's own fill, or the page's window ground once the page has drawn.
                if (pixel == 0x17181c || pixel == 0x131518)
                    ++counts.background;
                else if (pixel == 0xeceef0)
                    ++counts.page;
                else if (pixel == 0xffffff)
                    ++counts.white;
                else
                    ++counts.other;
            }
        XDestroyImage (image);

        if (file != juce::File())
        {
            file.deleteFile();
            juce::FileOutputStream out (file);
            juce::PNGImageFormat().writeImageToStream (copy, out);
        }
        return counts;
    }
};
} // namespace morlex::test
