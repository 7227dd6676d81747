/* exported init */
// Used only by scripts/desktop-check.sh --desktop gnome. GNOME Shell 43
// closes its Eval method, so this answers the check on the session bus: the
// windows as the Shell stacks them, the person's keyboard and mouse through
// Clutter's virtual devices (seen by mutter's idle monitor like any other
// input), screenshots, and where a notification's entry lies in the message
// list.
const { Clutter, Gio, GLib, Shell } = imports.gi;
const Main = imports.ui.main;

const Interface = `<node><interface name="com.copperfen.TallowickCheck">
  <method name="Displays"><arg type="s" direction="out"/></method>
  <method name="Windows"><arg type="s" direction="out"/></method>
  <method name="Ready"><arg type="b" direction="out"/></method>
  <method name="Focus"><arg type="s" direction="out"/></method>
  <method name="Type"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="u" direction="in"/></method>
  <method name="Key"><arg type="s" direction="in"/><arg type="s" direction="in"/></method>
  <method name="Click"><arg type="i" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="in"/></method>
  <method name="Screenshot"><arg type="s" direction="in"/></method>
  <method name="MessageListEntry"><arg type="s" direction="in"/><arg type="s" direction="out"/></method>
</interface></node>`;

const Modifiers = { alt: 'Alt_L', ctrl: 'Control_L', shift: 'Shift_L', super: 'Super_L' };

function keyval(name) {
    if (name in Modifiers)
        name = Modifiers[name];
    if (name === '\n')
        return Clutter.KEY_Return;
    if (name.length === 1)
        return name === ' ' ? Clutter.KEY_space : Clutter.unicode_to_keysym(name.codePointAt(0));
    const value = Clutter[`KEY_${name}`];
    if (value === undefined)
        throw new Error(`no key named ${name}`);
    return value;
}

// Timers before the Shell's drawing, so that the person's keys keep their
// pace while it is busy.
function after(ms) {
    return new Promise(resolve => GLib.timeout_add(GLib.PRIORITY_HIGH, Math.max(0, Math.round(ms)), () => {
        resolve();
        return GLib.SOURCE_REMOVE;
    }));
}

class Check {
    constructor() {
        const seat = Clutter.get_default_backend().get_default_seat();
        this._keyboard = seat.create_virtual_device(Clutter.InputDeviceType.KEYBOARD_DEVICE);
        this._pointer = seat.create_virtual_device(Clutter.InputDeviceType.POINTER_DEVICE);
        this._object = Gio.DBusExportedObject.wrapJSObject(Interface, this);
        this._object.export(Gio.DBus.session, '/com/copperfen/TallowickCheck');
    }

    destroy() {
        this._object.unexport();
    }

    _key(value, state) {
        this._keyboard.notify_keyval(GLib.get_monotonic_time(), value, state);
    }

    Displays() {
        return ['WAYLAND_DISPLAY', 'DISPLAY', 'XAUTHORITY'].map(name => GLib.getenv(name) ?? '').join(' ');
    }

    // One line a window the Shell manages, bottom first:
    // title|x,y,w,h|full screen|above|has the keyboard. A window has the
    // keyboard when it has mutter's focus and nothing of the Shell's holds
    // the keys (the overview, a menu): the focus alone stays on a window
    // while the overview's search field takes what is typed.
    Windows() {
        const managed = global.get_window_actors().map(actor => actor.meta_window)
            .filter(w => !w.is_override_redirect());
        return managed.map(w => {
            const r = w.get_frame_rect();
            const keyboard = w.has_focus() && Main.modalCount === 0;
            return `${w.get_title()}|${r.x},${r.y},${r.width},${r.height}|${w.is_fullscreen()}|${w.is_above()}|${keyboard}`;
        }).join('\n');
    }

    // Whether the Shell is up and shows the desktop: its start-up is over
    // and the overview, which it opens on after login and whose search field
    // would take every key, is hidden (and asked to hide while it is not).
    Ready() {
        if (Main.layoutManager._startingUp)
            return false;
        if (Main.overview.visible)
            Main.overview.hide();
        return !Main.overview.visible;
    }

    // What has the keyboard as the Shell sees it, for a check that found
    // its window without it.
    Focus() {
        const focused = global.display.focus_window;
        return `window ${focused ? `"${focused.get_title()}"` : 'none'}, overview ${Main.overview.visible}, ` +
            `modal ${Main.modalCount}, key focus ${global.stage.key_focus ?? 'none'}`;
    }

    // The person typing, as tallowick-test-typist does on X: TEXT, a key
    // every INTERVAL milliseconds, the release half-way to the next press,
    // then "x" until the file UNTIL exists (when one is named), then REST;
    // a key held up goes at once, and those after it keep the pace. LOG gets
    // a line a key: the times its press and its release went out, in
    // seconds since the epoch, and the key. Answers once the last key is up.
    TypeAsync([log, until, text, rest, interval], invocation) {
        const now = () => GLib.get_monotonic_time() / 1000;
        const wall = () => (GLib.get_real_time() / 1e6).toFixed(6);
        (async () => {
            const stream = Gio.File.new_for_path(log).replace(null, false, Gio.FileCreateFlags.NONE, null);
            let next = now();
            const type = async c => {
                const value = keyval(c);
                await after(next - now());
                next = Math.max(next, now());
                this._key(value, Clutter.KeyState.PRESSED);
                const pressed = wall();
                await after(next + interval / 2 - now());
                this._key(value, Clutter.KeyState.RELEASED);
                const released = wall();
                next += interval;
                const name = c === '\n' ? 'Return' : c === ' ' ? 'space' : c;
                stream.write_all(new TextEncoder().encode(`${pressed} ${released} ${name}\n`), null);
            };
            try {
                for (const c of text)
                    await type(c);
                while (until && !GLib.file_test(until, GLib.FileTest.EXISTS))
                    await type('x');
                for (const c of rest)
                    await type(c);
            } finally {
                stream.close(null);
            }
        })().then(() => invocation.return_value(null),
            e => invocation.return_error_literal(Gio.DBusError, Gio.DBusError.FAILED, `${e}`));
    }

    // A key or a chord such as alt+Tab; how is "both", "down" or "up".
    KeyAsync([chord, how], invocation) {
        (async () => {
            const values = chord.split('+').map(keyval);
            if (how !== 'up') {
                for (const value of values) {
                    this._key(value, Clutter.KeyState.PRESSED);
                    await after(20);
                }
            }
            if (how !== 'down') {
                for (const value of values.reverse()) {
                    this._key(value, Clutter.KeyState.RELEASED);
                    await after(20);
                }
            }
        })().then(() => invocation.return_value(null),
            e => invocation.return_error_literal(Gio.DBusError, Gio.DBusError.FAILED, `${e}`));
    }

    ClickAsync([x, y, button], invocation) {
        (async () => {
            this._pointer.notify_absolute_motion(GLib.get_monotonic_time(), x, y);
            await after(50);
            this._pointer.notify_button(GLib.get_monotonic_time(), button, Clutter.ButtonState.PRESSED);
            await after(50);
            this._pointer.notify_button(GLib.get_monotonic_time(), button, Clutter.ButtonState.RELEASED);
        })().then(() => invocation.return_value(null));
    }

    // Opens the message list (the clock's menu) and says where the entry of
    // the notification titled so lies, its middle as "x y" on the screen, or
    // nothing while it has none or is not yet drawn. The menu slides open:
    // the check clicks once two answers agree.
    MessageListEntry(title) {
        const dateMenu = Main.panel.statusArea.dateMenu;
        if (!dateMenu.menu.isOpen)
            dateMenu.menu.open();
        const entry = dateMenu._messageList._notificationSection._messages
            .find(message => message.notification?.title === title);
        if (!entry || !entry.is_mapped())
            return '';
        const [x, y] = entry.get_transformed_position();
        const [width, height] = entry.get_transformed_size();
        if (width <= 0 || height <= 0)
            return '';
        return `${Math.round(x + width / 2)} ${Math.round(y + height / 2)}`;
    }

    ScreenshotAsync([path], invocation) {
        const stream = Gio.File.new_for_path(path).replace(null, false, Gio.FileCreateFlags.NONE, null);
        new Shell.Screenshot().screenshot(false, stream, (screenshot, result) => {
            try {
                screenshot.screenshot_finish(result);
                stream.close(null);
                invocation.return_value(null);
            } catch (e) {
                invocation.return_error_literal(Gio.DBusError, Gio.DBusError.FAILED, `${e}`);
            }
        });
    }
}

class Extension {
    enable() {
        this._check = new Check();
    }

    disable() {
        this._check.destroy();
        this._check = null;
    }
}

function init() {
    return new Extension();
}
