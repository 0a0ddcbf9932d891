#pragma once
// A private Xvfb display for window tests, and the few Xlib calls they need:
// find a top-level window by title, tell whether it is shown, ask it to close
// as a window manager would, and take a screenshot.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "support/process.hpp"

namespace tarvolin::testing {

class XvfbDisplay {
public:
    XvfbDisplay() {
        // The first number tried depends on the process id, so test processes running side by side
        // tend to start apart: pid 1234 begins at 90 + 34 = 124.
        for (int n = 90 + (::getpid() % 100); n < 400; ++n) {
            if (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)) ||
                std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock"))
                continue;
            name_ = ":" + std::to_string(n);
            server_ = std::make_unique<ChildProcess>(
                std::vector<std::string>{"Xvfb", name_, "-screen", "0", "1600x1000x24", "-nolisten", "tcp"});
            // The server needs time before it accepts connections. 100 tries with a 50 ms pause
            // each allow it at least 5 seconds.
            for (int i = 0; i < 100 && display_ == nullptr; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                display_ = XOpenDisplay(name_.c_str());
            }
            if (display_ != nullptr) return;
            // Give up this server before trying the next number. If no number works, display_
            // stays null and ok() returns false.
            server_.reset();
        }
    }
    ~XvfbDisplay() {
        // The body runs before the members are destroyed, so the connection closes while the
        // server's process object still exists.
        if (display_ != nullptr) XCloseDisplay(display_);
    }
    bool ok() const { return display_ != nullptr; }
    const std::string& name() const { return name_; }

    // The window whose WM_NAME is `title`, searched over the whole tree.
    std::optional<Window> find(const std::string& title) { return find_below(DefaultRootWindow(display_), title); }

    bool viewable(Window w) {
        XWindowAttributes attrs{};
        if (!XGetWindowAttributes(display_, w, &attrs)) return false;
        // IsViewable also requires the window's ancestors to be mapped; a mapped window inside an
        // unmapped parent counts as not shown.
        return attrs.map_state == IsViewable;
    }

    // Minimized: WM_STATE says Iconic (set by a window manager), or the
    // client asked for it with WM_CHANGE_STATE and no manager took it up,
    // so the window stays mapped.
    bool iconic(Window w) {
        Atom wm_state = XInternAtom(display_, "WM_STATE", False);
        Atom type{};
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        bool result = false;
        if (XGetWindowProperty(display_, w, wm_state, 0, 2, False, wm_state, &type, &format, &count, &after, &data) ==
                Success &&
            data != nullptr) {
            result = count >= 1 && reinterpret_cast<long*>(data)[0] == IconicState;
            XFree(data);
        }
        return result;
    }

    // The distinct colours of the window's _NET_WM_ICON images; 0 when it has none.
    std::size_t icon_colours(Window w) {
        Atom net_wm_icon = XInternAtom(display_, "_NET_WM_ICON", False);
        Atom type{};
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display_, w, net_wm_icon, 0, 1 << 20, False, XA_CARDINAL, &type, &format, &count,
                               &after, &data) != Success ||
            data == nullptr)
            return 0;
        std::set<unsigned long> colours;
        const auto* values = reinterpret_cast<unsigned long*>(data);  // format 32 comes as longs
        for (unsigned long i = 0; i + 2 <= count;) {
            const unsigned long pixels = values[i] * values[i + 1];
            for (unsigned long p = 0; p < pixels && i + 2 + p < count; ++p) colours.insert(values[i + 2 + p] & 0xffffffff);
            i += 2 + pixels;
        }
        XFree(data);
        return colours.size();
    }

    // WM_DELETE_WINDOW, the message a window manager sends for the close button.
    void request_close(Window w) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = w;
        event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
        // Format 32 means the data is read as longs, hence data.l below, even where a long has 64
        // bits.
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        // With an empty event mask the X server delivers the event to the client that created the
        // window.
        XSendEvent(display_, w, False, NoEventMask, &event);
        // XSendEvent only queues the request; without the flush it could sit in the output buffer.
        XFlush(display_);
    }

    // The whole screen as a binary PPM file.
    void screenshot(const std::filesystem::path& file) {
        Window root = DefaultRootWindow(display_);
        XWindowAttributes attrs{};
        XGetWindowAttributes(display_, root, &attrs);
        XImage* image = XGetImage(display_, root, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap);
        if (image == nullptr) return;
        std::ofstream out(file, std::ios::binary);
        out << "P6\n" << attrs.width << " " << attrs.height << "\n255\n";
        for (int y = 0; y < attrs.height; ++y)
            for (int x = 0; x < attrs.width; ++x) {
                // Taken as 8 bits per colour with red highest: 0x336699 is written as the bytes 33
                // 66 99.
                unsigned long pixel = XGetPixel(image, x, y);
                char rgb[3] = {static_cast<char>((pixel >> 16) & 0xff), static_cast<char>((pixel >> 8) & 0xff),
                               static_cast<char>(pixel & 0xff)};
                out.write(rgb, 3);
            }
        XDestroyImage(image);
    }

private:
    // Depth first: a child's own name is tested before its descendants, and the first match ends
    // the search. The starting parent's name is not tested.
    std::optional<Window> find_below(Window parent, const std::string& title) {
        Window root_return, parent_return;
        Window* children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(display_, parent, &root_return, &parent_return, &children, &count)) return std::nullopt;
        std::optional<Window> found;
        for (unsigned i = 0; i < count && !found; ++i) {
            char* name = nullptr;
            if (XFetchName(display_, children[i], &name) && name != nullptr) {
                if (title == name) found = children[i];
                // Xlib allocated the name, so it is freed whether or not it matched.
                XFree(name);
            }
            if (!found) found = find_below(children[i], title);
        }
        if (children != nullptr) XFree(children);
        return found;
    }

    std::string name_;
    std::unique_ptr<ChildProcess> server_;
    Display* display_ = nullptr;
};

}  // namespace tarvolin::testing
