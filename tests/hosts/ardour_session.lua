-- Headless Ardour session steps for the VST3 and LV2 host tests, run by ardour7-lua.
-- Environment: KAVRIN_FORMAT ("VST3", the default, or "LV2"), KAVRIN_SESSION_DIR, KAVRIN_SESSION_NAME, KAVRIN_STEP
-- ("create" or "reload"), KAVRIN_WAIT_SECONDS (time for the plug-in's own
-- generation before saving, and for its render after reloading),
-- KAVRIN_EXPORT_DIR and KAVRIN_EXPORT_SAMPLES (reload: export that many
-- samples from KAVRIN_EXPORT_START (default 0) on through Ardour's own WAV export preset, into a file
-- named KAVRIN_EXPORT_NAME, default "reloaded"). LV2 parameters are patch properties, not
-- ports: Ardour does not list them, so they are checked for VST3 only. Every check failure raises an error, which makes
-- ardour7-lua exit non-zero.
io.stdout:setvbuf ("no")

local dir = assert (os.getenv ("KAVRIN_SESSION_DIR"), "KAVRIN_SESSION_DIR not set")
local name = assert (os.getenv ("KAVRIN_SESSION_NAME"), "KAVRIN_SESSION_NAME not set")
local step = assert (os.getenv ("KAVRIN_STEP"), "KAVRIN_STEP not set")
local wait = tonumber (os.getenv ("KAVRIN_WAIT_SECONDS") or "0")
local format = os.getenv ("KAVRIN_FORMAT") or "VST3"
local lv2 = format == "LV2"

local plugin_name = "Brenwick Kavrin"
local bpm = 120
local expected = { "Master", "Comp On", "Comp", "Room On", "Room", "Transient On", "Transient",
                   "Tape On", "Tape", "Internal BPM" }
-- Values set in the first process and expected back in the second, as the
-- host's normalised 0..1 values: Internal BPM 120 on 40..300, Master -6 dB on
-- -24..+12, Comp switched on with amount 0.7.
local settings = { ["Internal BPM"] = (120 - 40) / 260, ["Master"] = (-6 + 24) / 36,
                   ["Comp On"] = 1, ["Comp"] = 0.7 }

local function out (...) print ("KAVRIN", ...) end

local function parameters (proc)
	local plug = proc:to_insert ():plugin (0)
	assert (not plug:isnil (), "no plug-in in the insert")
	local list = {}
	for i = 0, plug:parameter_count () - 1 do
		if plug:parameter_is_input (i) then
			local _, t = plug:get_parameter_descriptor (i, ARDOUR.ParameterDescriptor ())
			list[#list + 1] = { index = i, label = t[2].label }
		end
	end
	return list
end

local function check_parameters (proc)
	local list = parameters (proc)
	local n = 0
	for _, p in ipairs (list) do
		out ("param", p.index, p.label)
		-- The framework adds its own bypass parameter after the plug-in's ones.
		if p.label ~= "Bypass" then
			n = n + 1
			assert (expected[n] == p.label,
			        string.format ("parameter %d is '%s', expected '%s'", n, p.label, tostring (expected[n])))
		end
	end
	assert (n == #expected, string.format ("%d parameters, expected %d", n, #expected))
	return list
end

local function find_kavrin ()
	for r in Session:get_routes ():iter () do
		local i = 0
		while true do
			local p = r:nth_plugin (i)
			if p:isnil () then break end
			if p:name () == plugin_name then return r, p end
			i = i + 1
		end
	end
	error ("no track holds " .. plugin_name)
end

-- What Lua still holds of a route is let go while the engine runs: a route destroyed when
-- Lua closes, after the engine has gone, crashes Ardour as it unregisters its ports.
local function let_go ()
	collectgarbage ()
	collectgarbage ()
end

assert (AudioEngine:set_backend ("None (Dummy)", "", ""), "no dummy backend")

if step == "create" then
	assert (create_session (dir, name, 48000), "could not create the session")

	local tm = Temporal.TempoMap.fetch_writable ()
	tm:set_tempo (Temporal.Tempo (bpm, bpm, 4), Temporal.timepos_t (0))
	Temporal.TempoMap.update (tm)

	-- The plug-in cache lists VST3 modules; list_plugins() does not.
	local info = ARDOUR.LuaAPI.new_plugin_info (plugin_name, lv2 and ARDOUR.PluginType.LV2 or ARDOUR.PluginType.VST3)
	assert (not info:isnil (), "Ardour does not know the " .. format .. " plug-in (scan failed?)")
	out ("info", info.name, info.creator, info.category, info.n_inputs:n_audio (), info.n_outputs:n_audio (),
	     info.n_inputs:n_midi ())
	assert (lv2 or info.category == "Instrument|Drum", "category " .. info.category)
	assert (info.n_outputs:n_audio () == 18, "outputs: " .. info.n_outputs:n_audio ())
	assert (info.n_inputs:n_audio () == 0, "audio inputs: " .. info.n_inputs:n_audio ())

	local tracks = Session:new_midi_track (ARDOUR.ChanCount (ARDOUR.DataType ("midi"), 1),
	                                       ARDOUR.ChanCount (ARDOUR.DataType ("audio"), 2),
	                                       true, info, nil, nil, 1, "Kavrin",
	                                       ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true, false)
	assert (tracks:size () == 1, "no MIDI track")
	local route, proc = find_kavrin ()
	if not lv2 then
		local list = check_parameters (proc)
		for _, p in ipairs (list) do
			local v = settings[p.label]
			if v then
				assert (ARDOUR.LuaAPI.set_processor_param (proc, p.index, v), "could not set " .. p.label)
			end
		end
	end

	if wait > 0 then
		out ("waiting", wait)
		sleep (wait)
	end
	assert (Session:save_state ("", false, false, false, false, false) == 0, "save failed")
	out ("saved")
	tracks, route, proc = nil, nil, nil
	let_go ()
	close_session ()
elseif step == "reload" then
	assert (load_session (dir, name), "could not load the session")
	local qpm = Temporal.TempoMap.read ():quarters_per_minute_at (Temporal.timepos_t (0))
	out ("tempo", qpm)
	assert (math.abs (qpm - bpm) < 1e-6, "tempo not restored: " .. qpm)
	local route, proc = find_kavrin ()
	for _, p in ipairs (lv2 and {} or check_parameters (proc)) do
		local v = ARDOUR.LuaAPI.get_processor_param (proc, p.index, true)
		out ("value", p.label, v)
		local want = settings[p.label]
		if want then
			assert (math.abs (v - want) < 1e-3, string.format ("%s restored as %f, saved %f", p.label, v, want))
		end
	end
	-- The plug-in renders the restored loop in the background while the
	-- engine runs; give it the time a user would before exporting.
	if wait > 0 then sleep (wait) end
	local folder = os.getenv ("KAVRIN_EXPORT_DIR")
	if folder then
		local samples = assert (tonumber (os.getenv ("KAVRIN_EXPORT_SAMPLES")), "KAVRIN_EXPORT_SAMPLES not set")
		local start = tonumber (os.getenv ("KAVRIN_EXPORT_START") or "0")
		local e = Session:simple_export ()
		-- "WAV @ session-rate" (the preset shipped with Ardour).
		assert (e:set_preset ("75969a1c-3133-4694-864b-a1fa50e43348"), "no WAV export preset")
		e:set_folder (folder)
		e:set_name (os.getenv ("KAVRIN_EXPORT_NAME") or "reloaded")
		e:set_range (start, start + samples)
		assert (e:check_outputs (), "the export has no outputs")
		assert (e:run_export (), "the export failed")
		out ("exported", folder)
	end
	route, proc = nil, nil
	let_go ()
	close_session ()
else
	error ("unknown step " .. step)
end
out ("done", step)
