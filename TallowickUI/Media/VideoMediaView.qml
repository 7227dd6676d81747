import QtQuick
import QtQuick.Controls
import QtMultimedia
import Tallowick.UI
import Tallowick.UI.Video

// A video with its controls (play and pause, position, mute). A new player is
// made each time the view comes on screen, and starts at once when autoplay
// is set and motion is not reduced; leaving the screen pauses it.
Rectangle {
    id: root
    required property ViewEnvironment env
    // The file's address; empty when the library refused to open the file.
    required property url source
    property bool autoplay: false
    property bool loop: false

    readonly property bool onScreen: visible && Window.window !== null && Window.visibility !== Window.Hidden
    property MediaPlayer player: null

    color: "black"

    Component {
        id: playerComponent
        MediaPlayer {
            source: root.source
            loops: root.loop ? MediaPlayer.Infinite : 1
            videoOutput: output.videoSink
            audioOutput: AudioOutput { muted: mute.checked }
        }
    }

    onOnScreenChanged: {
        if (onScreen) {
            if (player)
                player.destroy()
            player = playerComponent.createObject(root)
            if (root.autoplay && !root.env.reduceMotion)
                player.play()
        } else if (player) {
            player.pause()
        }
    }
    Component.onDestruction: if (player) player.stop()

    // Qt Multimedia's VideoOutput draws nothing under the software renderer,
    // and freeing its scene node there corrupts the heap (Qt 6.4): the
    // frames are drawn as pictures instead.
    VideoFrames {
        id: output
        objectName: "videoOutput"
        anchors.fill: parent
    }

    // Controls along the bottom edge.
    Rectangle {
        id: bar
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: 34
        color: Qt.rgba(0, 0, 0, 0.55)

        Row {
            anchors.fill: parent
            anchors.leftMargin: 6
            anchors.rightMargin: 8
            spacing: 6

            ToolButton {
                id: playButton
                objectName: "playPause"
                anchors.verticalCenter: parent.verticalCenter
                readonly property bool playing: root.player !== null
                                                && root.player.playbackState === MediaPlayer.PlayingState
                Accessible.name: playing ? qsTr("Pause") : qsTr("Play")
                contentItem: SymbolImage {
                    env: root.env
                    name: playButton.playing ? "pause.fill" : "play.fill"
                    size: 18
                    hasColor: true
                    color: "white"
                }
                background: Item {}
                onClicked: {
                    if (!root.player)
                        return
                    if (playing)
                        root.player.pause()
                    else
                        root.player.play()
                }
            }

            Slider {
                id: position
                objectName: "position"
                anchors.verticalCenter: parent.verticalCenter
                width: parent.width - playButton.width - mute.width - 2 * parent.spacing
                from: 0
                to: root.player ? Math.max(1, root.player.duration) : 1
                value: root.player ? root.player.position : 0
                enabled: root.player !== null && root.player.seekable
                Accessible.name: qsTr("Position")
                onMoved: root.player.position = value
            }

            ToolButton {
                id: mute
                objectName: "mute"
                anchors.verticalCenter: parent.verticalCenter
                checkable: true
                Accessible.name: checked ? qsTr("Unmute") : qsTr("Mute")
                // The symbol shows the sound as it is: on, or muted.
                contentItem: SymbolImage {
                    objectName: "muteSymbol"
                    env: root.env
                    name: mute.checked ? "speaker.slash" : "speaker.wave.2"
                    size: 16
                    hasColor: true
                    color: "white"
                }
                background: Item {}
            }
        }
    }
}
