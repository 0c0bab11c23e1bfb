"""The administration pages in a real browser: headless Chromium through its
WebDriver, a fresh profile per scenario."""

import http.server
import os
import shutil
import threading

import pytest

from kzt_web import admin_login_reply, cookie_value, start_web_server

selenium = pytest.importorskip("selenium")
from selenium import webdriver  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

CHROMEDRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"


@pytest.fixture
def browser(tmp_path):
    if not os.access(CHROMEDRIVER, os.X_OK):
        pytest.fail("chromedriver is missing: scripts/install-deps.sh installs chromium-driver")
    options = webdriver.ChromeOptions()
    for argument in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                     "--no-first-run", "--user-data-dir=%s" % (tmp_path / "profile")):
        options.add_argument(argument)
    driver = webdriver.Chrome(service=Service(executable_path=CHROMEDRIVER), options=options)
    driver.set_page_load_timeout(30)
    yield driver
    driver.quit()


def wait_for_title(driver, title, timeout=15):
    WebDriverWait(driver, timeout).until(lambda d: d.title == title)


def submit_form(driver, fields):
    for name, value in fields.items():
        element = driver.find_element(By.NAME, name)
        element.clear()
        element.send_keys(value)
    driver.find_element(By.CSS_SELECTOR, "input[type='submit']").click()


def test_login_change_password_main_menu_and_logout(servers, browser, random_password):
    admin_password = "first-" + random_password
    server = start_web_server(servers, admin_password=admin_password)
    base = "http://127.0.0.1:%d" % server.tcp_port

    browser.get(base + "/admin")
    wait_for_title(browser, "Server Administration Login")
    assert browser.current_url.endswith("/admin/login_page?redirect=main_menu")
    submit_form(browser, {"password": admin_password})
    wait_for_title(browser, "Server Administration")
    assert "Storage" in browser.page_source

    cookie = browser.get_cookie("sid")
    assert cookie is not None and len(cookie["value"]) == 16
    assert cookie["httpOnly"] is True
    assert cookie["sameSite"] == "Strict"
    assert cookie["path"] == "/admin"
    assert cookie["secure"] is False
    # The page's script cannot read it.
    assert "sid=" not in browser.execute_script("return document.cookie")

    browser.find_element(By.LINK_TEXT, "Change Password").click()
    wait_for_title(browser, "Change Administrator Password")
    submit_form(browser, {"oldpass": admin_password, "newpass1": "second-" + random_password,
                          "newpass2": "second-" + random_password})
    wait_for_title(browser, "Password Changed")
    wait_for_title(browser, "Server Administration")

    # A second tab on the main menu; logout in the first ends both.
    first = browser.current_window_handle
    browser.switch_to.new_window("tab")
    browser.get(base + "/admin/main_menu")
    wait_for_title(browser, "Server Administration")
    second = browser.current_window_handle
    browser.switch_to.window(first)
    browser.find_element(By.LINK_TEXT, "Logout").click()
    wait_for_title(browser, "Logout Successful")
    browser.switch_to.window(second)
    browser.refresh()
    wait_for_title(browser, "Server Administration Login")

    # The new password is the one in force.
    assert cookie_value(admin_login_reply(server.tcp_port, "second-" + random_password), "sid")
    assert cookie_value(admin_login_reply(server.tcp_port, admin_password), "sid") is None


class _AttackPage(http.server.BaseHTTPRequestHandler):
    """A page of another origin that posts a password change to the server."""
    target = ""

    def do_GET(self):
        body = ("<html><head><title>Elsewhere</title></head><body>"
                "<form id='f' method='post' action='%s/admin/password_change'>"
                "<input name='oldpass' value='%s'/><input name='newpass1' value='taken-over'/>"
                "<input name='newpass2' value='taken-over'/></form>"
                "<script>document.getElementById('f').submit();</script></body></html>"
                % (self.target, self.server.old_password)).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def test_form_posted_from_another_origin_changes_nothing(servers, browser, random_password):
    admin_password = "first-" + random_password
    server = start_web_server(servers, admin_password=admin_password)
    base = "http://127.0.0.1:%d" % server.tcp_port
    browser.get(base + "/admin/login_page")
    submit_form(browser, {"password": admin_password})
    wait_for_title(browser, "Server Administration")

    handler = type("Handler", (_AttackPage,), {"target": base})
    attacker = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    attacker.daemon_threads = True
    attacker.old_password = admin_password
    thread = threading.Thread(target=attacker.serve_forever, daemon=True)
    thread.start()
    try:
        browser.get("http://127.0.0.1:%d/" % attacker.server_address[1])
        wait_for_title(browser, "Error")
        assert "Request refused" in browser.page_source
    finally:
        attacker.shutdown()
        attacker.server_close()
    assert cookie_value(admin_login_reply(server.tcp_port, admin_password), "sid")
    assert cookie_value(admin_login_reply(server.tcp_port, "taken-over"), "sid") is None
