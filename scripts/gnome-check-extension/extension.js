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
  <method name="Type"><arg type="s" direction="in"/><arg type="u" direction="in"/></method>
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

function after(ms) {
    return new Promise(resolve => GLib.timeout_add(GLib.PRIORITY_DEFAULT, ms, () => {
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
    // title|x,y,w,h|full screen|above|focused.
    Windows() {
        const managed = global.get_window_actors().map(actor => actor.meta_window)
            .filter(w => !w.is_override_redirect());
        return managed.map(w => {
            const r = w.get_frame_rect();
            return `${w.get_title()}|${r.x},${r.y},${r.width},${r.height}|${w.is_fullscreen()}|${w.is_above()}|${w.has_focus()}`;
        }).join('\n');
    }

    // Like xdotool type: each key pressed, then released, half the delay after each.
    TypeAsync([text, delay], invocation) {
        (async () => {
            for (const c of text) {
                const value = keyval(c);
                this._key(value, Clutter.KeyState.PRESSED);
                await after(delay / 2);
                this._key(value, Clutter.KeyState.RELEASED);
                await after(delay / 2);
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
        // The Shell opens on the overview after login; a person would leave it.
        if (Main.layoutManager._startingUp)
            this._startup = Main.layoutManager.connect('startup-complete', () => Main.overview.hide());
    }

    disable() {
        if (this._startup)
            Main.layoutManager.disconnect(this._startup);
        this._check.destroy();
        this._check = null;
    }
}

function init() {
    return new Extension();
}
