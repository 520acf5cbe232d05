"""The fake display keeps the screen last shown and tells which keys a screen body lacked."""


def test_screens_indicator_and_restart(display):
    common = {"ads_source": ["http://x/ads.jpg"], "ads_status": True, "ads_width": 1237,
              "ads_height": 103, "mode": "light"}
    alert = {"message": "Plat nomor tidak terdeteksi\nSilahkan tekan tombol bantuan",
             "custom_code": "311", "icon_url": "http://x/icon.png", **common}
    assert display.call("POST", "/alert", json_body=alert)[0] == 200
    screen = display.control("GET", "screen")
    assert (screen["screen"], screen["body"], screen["missing"]) == ("alert", alert, [])

    display.call("POST", "/wait", json_body={"message": "Mohon tunggu", "mode": "dark"})
    screen = display.control("GET", "screen")
    assert screen["screen"] == "wait" and screen["count"] == 2
    assert screen["missing"] == ["custom_code", "ads_source", "ads_status", "ads_width", "ads_height"]

    display.call("POST", "/indicator", form={"loop_1": "true", "loop_2": "false", "version": "v"})
    display.call("POST", "/restart-service", headers={"Content-Type": "application/json"})
    screen = display.control("GET", "screen")
    assert screen["screen"] == "wait"  # neither changes the screen
    assert screen["indicator"] == {"loop_1": "true", "loop_2": "false", "version": "v"}
    assert screen["restarts"] == 1
    assert [r["path"] for r in display.requests()] == ["/alert", "/wait", "/indicator",
                                                        "/restart-service"]

    display.script("/standby", status=500, raw="busy")
    assert display.call("POST", "/standby", json_body=common) == (500, "busy")
    assert display.control("GET", "screen")["screen"] == "wait"  # a scripted answer skips the model
