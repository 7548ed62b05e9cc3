# SPDX-License-Identifier: Apache-2.0
"""The report's evidence, policy and duplicates: the engine's long-term spectrum against numpy,
and a page of records that carry a policy's verdict, duplicate groups and the per-channel
evidence, driven in headless Chromium (columns, the reason filter, the player, the duplicates)."""

from __future__ import annotations

import base64
import io
import json
import random
import wave
from pathlib import Path
from typing import Any, Iterator

import pytest

import report_records
from browser import chromium
from conftest import CONFIG, pcm16, voice_like, wav
from sonara import report
from sonara._report_columns import reason_rule
from test_report import assert_nothing_fetched, count_text, open_page, open_row, page_data, type_filter

np = pytest.importorskip("numpy")


# --- the engine's long-term spectrum, against numpy ----------------------------------------------


def _write(path: Path, samples: Any, rate: int) -> Path:
    data = np.clip(np.round(samples * 32767), -32768, 32767).astype("<i2")
    path.write_bytes(wav(1, rate, 16, data.tobytes()))
    return path


def _numpy_points(samples: Any, rate: int) -> tuple[Any, Any]:
    """The same points computed apart: 200 ms periodic Hann frames, not overlapped, numpy's FFT,
    the mean power per 5 Hz bin and frame, a full-scale sine reading 1 in its bin; bins under
    400 Hz one by one, then 50 Hz bands."""
    x = np.round(samples * 32767).clip(-32768, 32767) / 32768.0
    length = (rate // 5) & ~1
    frames = x[:len(x) // length * length].reshape(-1, length)
    window = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(length) / length)
    power = (np.abs(np.fft.rfft(frames * window, axis=1)) ** 2).mean(axis=0) / (length * length / 16)
    bin_hz = rate / length
    hz, points = list(np.arange(80) * bin_hz), list(power[:80])
    for low in range(80, len(power), 10):
        band = power[low:low + 10]
        hz.append((low + (len(band) - 1) / 2) * bin_hz)
        points.append(band.mean())
    return np.array(hz), np.array(points)


def _drawn_power(path: Path) -> Any:
    from sonara._archive import draw

    return draw(path).channels[0].power


@pytest.mark.parametrize("rate, tone_hz", [(16000, 250.0), (16000, 1230.0), (8000, 3100.0), (48000, 60.0)])
def test_a_tones_long_term_power_peaks_where_numpy_puts_it(rate: int, tone_hz: float, tmp_path: Path) -> None:
    t = np.arange(3 * rate) / rate
    samples = 0.5 * np.sin(2 * np.pi * tone_hz * t)
    power = _drawn_power(_write(tmp_path / "tone.wav", samples, rate))
    hz, expected = _numpy_points(samples, rate)
    assert power.hz == pytest.approx(list(hz))
    speech = np.array([np.nan if v is None else v for v in power.speech])
    assert int(np.nanargmax(speech)) == int(np.argmax(expected)), (power.hz[int(np.nanargmax(speech))], tone_hz)
    peak = int(np.argmax(expected))
    assert 10 * np.log10(speech[peak]) == pytest.approx(10 * np.log10(expected[peak]), abs=0.05)
    # A steady tone: every frame is in one class, so the noise frames are the same frames.
    assert power.noise[peak] == pytest.approx(power.speech[peak], rel=1e-9)


def test_band_limited_noise_reads_its_edge_and_numpys_spectrum(tmp_path: Path) -> None:
    rate, edge = 16000, 3000.0
    generator = np.random.default_rng(5)
    spectrum = np.fft.rfft(generator.normal(0.0, 0.1, 4 * rate))
    spectrum[np.fft.rfftfreq(4 * rate, 1 / rate) > edge] = 0
    samples = np.fft.irfft(spectrum, 4 * rate)
    power = _drawn_power(_write(tmp_path / "band.wav", samples, rate))
    hz, expected = _numpy_points(samples, rate)
    assert edge <= power.bandwidth_hz <= edge + 100, power.bandwidth_hz
    drawn = np.array([np.nan if v is None else v for v in power.speech])
    loud = expected > expected.max() * 1e-6  # the in-band points and the window's skirt
    assert np.allclose(10 * np.log10(drawn[loud]), 10 * np.log10(expected[loud]), atol=0.2)
    above = hz > edge + 200
    assert np.nanmax(drawn[above]) < drawn[(hz > 500) & (hz < edge)].min() * 1e-5  # 50 dB down


def test_hum_between_bursts_shows_in_the_noise_frames(tmp_path: Path) -> None:
    rate = 16000
    t = np.arange(6 * rate) / rate
    generator = np.random.default_rng(8)
    bursts = np.where((t % 1.0) < 0.5, generator.normal(0.0, 0.1, len(t)), 0.0)
    hum = 0.003 * np.sin(2 * np.pi * 50 * t) + generator.normal(0.0, 0.0003, len(t))
    power = _drawn_power(_write(tmp_path / "hum.wav", bursts + hum, rate))
    assert power.hum_hz == 50.0
    noise = np.array([np.nan if v is None else v for v in power.noise])
    assert power.hz[int(np.nanargmax(noise))] == 50.0
    speech = np.array([np.nan if v is None else v for v in power.speech])
    assert power.hz[int(np.nanargmax(speech))] != 50.0  # the bursts drown it in the loud frames
    assert power.noise_floor_dbfs < power.speech_level_dbfs - 20


def test_a_long_recordings_drawn_spectrum_is_the_one_its_record_was_measured_from(tmp_path: Path) -> None:
    """Past 20 s the check transforms a spread subset of frames; the drawing must read the same
    frames, or the bandwidth it draws is not the record's. Two of every three 200 ms frames carry
    noise up to 7 kHz, the third noise up to 3 kHz, at one level."""
    import sonara

    rate, frame = 16000, 3200
    generator = np.random.default_rng(11)
    pieces = []
    for index in range(150):  # 30 s
        spectrum = np.fft.rfft(generator.normal(0.0, 0.1, frame))
        spectrum[np.fft.rfftfreq(frame, 1 / rate) > (3000.0 if index % 3 == 0 else 7000.0)] = 0
        piece = np.fft.irfft(spectrum, frame)
        pieces.append(piece * 0.1 / piece.std())
    path = _write(tmp_path / "long.wav", np.concatenate(pieces), rate)
    (_, result), = sonara.scan(path, CONFIG, all=True, evidence=True)
    recorded = sonara.to_dataframe([result])["ch1_bandwidth_hz"][0]
    assert _drawn_power(path).bandwidth_hz == recorded


# --- the page --------------------------------------------------------------------------------------


def _stamp(record: dict[str, Any], evidence: list[dict[str, float]] | None = None,
           policy: tuple[bool, list[str]] | None = None,
           duplicate: tuple[str, str, float] | None = None) -> dict[str, Any]:
    if evidence is not None:
        channels = record.setdefault("details", {}).setdefault("channels", [])
        for channel, values in zip(channels, evidence):
            channel.update(values)
    if policy is not None:
        record["policy"] = {"name": "prompts", "passed": policy[0], "reasons": policy[1]}
    if duplicate is not None:
        record["duplicate"] = {"group": duplicate[0], "kind": duplicate[1], "score": duplicate[2]}
    return record


@pytest.fixture(scope="module")
def evidence_page(tmp_path_factory: pytest.TempPathFactory) -> tuple[Path, list[dict[str, Any]], Path]:
    """Records with evidence, a policy's verdict and duplicate groups; two failing files exist:
    a short one within the audio cap, a long one past it."""
    folder = tmp_path_factory.mktemp("evidence_page")
    short = voice_like(1.0, 8000, seed=3)
    (folder / "short.wav").write_bytes(wav(1, 8000, 16, pcm16([short])))
    (folder / "long.wav").write_bytes(wav(1, 8000, 16, pcm16([voice_like(8.0, 8000, seed=4)])))
    generator = random.Random(13)
    records = report_records.records(60, seed=5, root=str(folder / "archive"), error_share=0.0)
    rules = ["snr_estimate_db {:.4g} < min 20", "channel 1: true_peak_dbtp {:.4g} > max -1",
             "duration_seconds {:.4g} < min 0.2"]
    for k, record in enumerate(records):
        channels = len(record.get("details", {}).get("channels", []))
        evidence = [{"noise_floor_dbfs": round(generator.uniform(-80, -50), 2),
                     "snr_estimate_db": round(generator.uniform(5, 50), 2),
                     "bandwidth_hz": generator.choice([3400.0, 4000.0, 7950.0])} for _ in range(channels)]
        failed = [rule.format(generator.uniform(-30, 30)) for n, rule in enumerate(rules) if (k >> n) & 1]
        _stamp(record, evidence if channels else None, (not failed, failed))
    # Two groups: three copies of one recording, two of another.
    paths = sorted(r["path"] for r in records)
    groups = {paths[3]: [(paths[3], "exact", 1.0), (paths[10], "exact", 1.0), (paths[20], "acoustic", 0.91)],
              paths[30]: [(paths[30], "acoustic", 1.0), (paths[41], "acoustic", 0.87)]}
    by_path = {r["path"]: r for r in records}
    for group, members in groups.items():
        for path, kind, score in members:
            _stamp(by_path[path], duplicate=(group, kind, score))
    generator = random.Random(2)
    for name in ("short.wav", "long.wav"):
        records.append(_stamp(report_records.record(str(folder / name), generator, values={"duration": 0.1}),
                              policy=(False, ["duration_seconds 0.1 < min 0.2"])))
    out = folder / "report.html"
    results = folder / "r.jsonl"
    results.write_text("".join(json.dumps(r) + "\n" for r in records), encoding="utf-8")
    # A cap that the short file's 16 KB of samples fits and the long file's 128 KB does not.
    report.write_report(results, out, CONFIG, audio_file_cap=64 << 10)
    return out, records, folder


@pytest.fixture(scope="module")
def browser() -> Iterator[Any]:
    with chromium() as driver:
        yield driver


def test_columns_show_only_what_some_record_has(evidence_page: tuple[Path, list[dict[str, Any]], Path],
                                                tmp_path: Path) -> None:
    page, records, _ = evidence_page
    data = page_data(page.read_text(encoding="utf-8"))
    keys = [x["key"] for x in data["extra"]]
    for key in ("worst_noise_floor_dbfs", "worst_snr_estimate_db", "worst_bandwidth_hz", "policy_passed",
                "duplicate_group", "duplicate_kind", "duplicate_score"):
        assert key in keys
    assert "worst_loudness_lufs" not in keys and "worst_hum_hz" not in keys  # null in every record
    by_path = {"/".join([data["root"], p]) if data["root"] else p: i for i, p in enumerate(data["rows"]["path"])}
    snr = data["extra"][keys.index("worst_snr_estimate_db")]["v"]
    floor = data["extra"][keys.index("worst_noise_floor_dbfs")]["v"]
    stereo = 0
    for record in records:
        channels = record.get("details", {}).get("channels", [])
        values = [c.get("snr_estimate_db") for c in channels if c.get("snr_estimate_db") is not None]
        i = by_path[record["path"]]
        # The schema's rule for these fields: the lowest estimate, the highest floor.
        assert snr[i] == (min(values) if values else None)
        floors = [c["noise_floor_dbfs"] for c in channels if c.get("noise_floor_dbfs") is not None]
        assert floor[i] == (max(floors) if floors else None)
        stereo += len(values) > 1
    assert stereo > 0, "no record with two channels to pick from"

    plain = report_records.records(20, seed=3)
    built = report.build_report(report_records_jsonl(tmp_path, plain))
    extra = [x["key"] for x in page_data(built.html)["extra"]]
    assert not any(k.startswith(("policy", "duplicate")) or k == "worst_snr_estimate_db" for k in extra)
    assert 'id="duplicates"' not in built.html


def report_records_jsonl(folder: Path, records: list[dict[str, Any]]) -> Path:
    path = folder / "plain.jsonl"
    path.write_text("".join(json.dumps(r) + "\n" for r in records), encoding="utf-8")
    return path


@pytest.mark.parametrize("reason, rule", [
    ("snr_estimate_db 12.3 < min 20", "snr_estimate_db"),
    ("channel 2: true_peak_dbtp -0.5 > max -1", "true_peak_dbtp"),
    ("bandwidth_hz 3000 < min 3400 in every channel", "bandwidth_hz"),
    ("duration_seconds not measured (min 0.5)", "duration_seconds not measured"),
    ("duplicate of group /a/b.wav (exact)", "duplicate of group"),
    ("channel 1: 120 clipped samples (max 0)", "clipped samples"),
    ("header: byte rate 16000 != 32000", "header: byte rate"),
])
def test_reasons_are_filed_under_the_rule_they_name(reason: str, rule: str) -> None:
    assert reason_rule(reason) == rule


def test_the_reason_filter_shows_the_files_that_failed_a_rule(
        browser: Any, evidence_page: tuple[Path, list[dict[str, Any]], Path]) -> None:
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select

    page, records, _ = evidence_page
    open_page(browser, page)
    n = len(records)
    box = Select(browser.find_element(By.ID, "reason-filter"))
    texts = [o.text for o in box.options]
    assert texts[0].startswith("every file")
    for rule in ("snr_estimate_db", "true_peak_dbtp", "duration_seconds"):
        expected = [r["path"] for r in records
                    if any(reason_rule(x) == rule for x in r.get("policy", {}).get("reasons", []))]
        option = next(o for o in texts if o.startswith(f"failed: {rule} ("))
        assert option == f"failed: {rule} ({len(expected)} files)"
        box.select_by_visible_text(option)
        assert count_text(browser) == f"{len(expected)} of {n} files"
        shown = browser.execute_script(
            "return Array.from(document.querySelectorAll('#files tr.row td:first-child'), c => c.title)")
        assert shown and set(shown) <= set(expected)
        # With the text filter too: both must hold.
        type_filter(browser, "phone/old")
        assert count_text(browser) == f"{sum('/phone/old/' in p for p in expected)} of {n} files"
        type_filter(browser, "")
    box.select_by_index(0)
    assert count_text(browser) == f"{n} of {n} files"
    headers = [th.text for th in browser.find_elements(By.CSS_SELECTOR, "#files th")]
    assert "policy" in headers and "duplicate of" in headers and "noise floor (dBFS)" in headers
    failed_cells = browser.find_elements(By.XPATH, "//table[@id='files']//td[contains(@class,'bad') and text()='failed']")
    assert failed_cells
    assert_nothing_fetched(browser)


def _samples_of(wav_bytes: bytes) -> bytes:
    with wave.open(io.BytesIO(wav_bytes)) as w:
        return w.readframes(w.getnframes())


def test_a_failing_file_within_the_cap_plays_and_one_past_it_links(
        browser: Any, evidence_page: tuple[Path, list[dict[str, Any]], Path]) -> None:
    from selenium.webdriver.common.by import By

    page, _, folder = evidence_page
    open_page(browser, page)
    detail = open_row(browser, "short.wav")
    players = detail.find_elements(By.CSS_SELECTOR, "audio.player")
    assert len(players) == 1
    source = players[0].get_attribute("src")
    assert source.startswith("data:audio/wav;base64,")
    embedded = base64.b64decode(source.split(",", 1)[1])
    assert _samples_of(embedded) == _samples_of((folder / "short.wav").read_bytes())
    # The browser takes it for audio it can play: its metadata loads and says how long it is.
    duration = browser.execute_async_script(
        "const done = arguments[arguments.length - 1], a = document.querySelector('#detail audio.player');"
        "a.addEventListener('loadedmetadata', () => done(a.duration)); a.addEventListener('error', () => done(-1));"
        "a.preload = 'metadata'; a.load();")
    assert duration == pytest.approx(1.0, abs=0.01)
    link = detail.find_element(By.CSS_SELECTOR, "a.file-link").get_attribute("href")
    assert link == (folder / "short.wav").as_uri()
    assert detail.find_elements(By.CSS_SELECTOR, ".long-term-power .main-svg")

    detail = open_row(browser, "long.wav")
    assert detail.find_elements(By.CSS_SELECTOR, "audio") == []
    note = detail.find_element(By.CSS_SELECTOR, ".audio-note").text
    assert "not embedded" in note and "per-file cap" in note, note
    assert detail.find_element(By.CSS_SELECTOR, "a.file-link").get_attribute("href") == (folder / "long.wav").as_uri()
    assert_nothing_fetched(browser)


def test_level_lines_come_from_the_engine(evidence_page: tuple[Path, list[dict[str, Any]], Path]) -> None:
    page, _, folder = evidence_page
    data = page_data(page.read_text(encoding="utf-8"))
    index = next(int(i) for i, d in data["detail"].items() if "power" in d and "long.wav" in d.get("file_uri", ""))
    power = data["detail"][str(index)]["power"][0]
    # The level distribution of a tone over a faint hiss: the hiss (sigma 0.002, about -54 dBFS)
    # under the tone's bursts (-11 dBFS RMS or so).
    assert -60 < power["noise_floor_dbfs"] < -45
    assert -16 < power["speech_level_dbfs"] < -6
    assert "Dashed lines" in data["detail"][str(index)]["wave_note"]


def test_the_page_audio_cap_stops_embedding(evidence_page: tuple[Path, list[dict[str, Any]], Path],
                                             tmp_path: Path) -> None:
    _, records, folder = evidence_page
    results = tmp_path / "r.jsonl"
    results.write_text("".join(json.dumps(r) + "\n" for r in records), encoding="utf-8")
    built = report.build_report(results, audio_file_cap=1 << 20, audio_page_cap=130_000)
    data = page_data(built.html)
    embedded = {d["file_uri"].rsplit("/", 1)[1]: d for d in data["detail"].values() if "file_uri" in d}
    # Both fit the file cap; failing alike, the long one comes first (path order) and takes the
    # page's room: 128,000 bytes of samples of the 130,000.
    assert "audio" in embedded["long.wav"] and "audio" not in embedded["short.wav"]
    assert "page's audio cap" in embedded["short.wav"]["audio_note"]
    none = page_data(report.build_report(results, audio_file_cap=0).html)
    assert not any("audio" in d or "audio_note" in d for d in none["detail"].values())


def test_the_duplicates_view_lists_the_groups_and_opens_their_files(
        browser: Any, evidence_page: tuple[Path, list[dict[str, Any]], Path]) -> None:
    from selenium.webdriver.common.by import By

    page, records, _ = evidence_page
    open_page(browser, page)
    groups: dict[str, list[dict[str, Any]]] = {}
    for r in records:
        if "duplicate" in r:
            groups.setdefault(r["duplicate"]["group"], []).append(r)
    rows = browser.find_elements(By.CSS_SELECTOR, "#duplicates tbody tr")
    assert len(rows) == sum(len(m) for m in groups.values())
    shown = browser.execute_script(
        "return Array.from(document.querySelectorAll('#duplicates tr'), r => Number(r.dataset.group))"
        ".filter((g) => !Number.isNaN(g))")
    assert len(set(shown)) == len(groups)
    summary = browser.find_element(By.CSS_SELECTOR, "#summary td[data-key='duplicate groups']").text
    assert summary == str(len(groups))
    group, members = next((g, m) for g, m in groups.items() if len(m) == 3)
    acoustic = next(m for m in members if m["duplicate"]["kind"] == "acoustic")
    name = acoustic["path"].rsplit("/", 1)[1]
    cell = browser.find_element(By.XPATH, f"//table[@id='duplicates']//td[contains(@class,'member') and contains(text(),'{name}')]")
    row = cell.find_element(By.XPATH, "..")
    assert row.text.endswith("acoustic 0.910")
    cell.click()
    detail = browser.find_element(By.ID, "detail")
    assert detail.find_element(By.CSS_SELECTOR, ".path").text == acoustic["path"]
    line = detail.find_element(By.CSS_SELECTOR, "p.group").text
    assert group.rsplit("/", 1)[1] in line and "acoustic, score 0.91" in line
    others = detail.find_elements(By.CSS_SELECTOR, ".group-members a")
    assert len(others) == 2
    others[0].click()
    assert browser.find_element(By.CSS_SELECTOR, "#detail .path").text == group
    assert_nothing_fetched(browser)


def test_a_csvs_worst_columns_are_taken_as_the_engine_wrote_them(tmp_path: Path) -> None:
    pytest.importorskip("pandas")
    # Three channels: the CSV carries the first two and the worst, which is the third's.
    path = tmp_path / "results.csv"
    path.write_text("path,result,state,state_name,ch1_snr_estimate_db,ch2_snr_estimate_db,worst_snr_estimate_db\n"
                    "/a/three.wav,true,0,STATE_OK,30.5,25.25,8.125\n"
                    "/a/none.wav,true,0,STATE_OK,,,\n", encoding="utf-8")
    data = page_data(report.build_report(path).html)
    column = next(x for x in data["extra"] if x["key"] == "worst_snr_estimate_db")
    assert column["v"] == [8.125, None]
