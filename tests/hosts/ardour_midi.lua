-- Headless Ardour: a MIDI file of the plug-in's export opened as a region's source.
-- KAVRIN_STEP "create": a session at KAVRIN_BPM with one MIDI track holding one empty
-- region KAVRIN_SECONDS long (bounced, so Ardour writes the source, region and playlist
-- itself), saved. The test script then puts the exported file in place of the region's
-- source file. KAVRIN_STEP "read": the session loaded again; prints every note of the
-- region's model as "KAVRIN note BEATS:TICKS NOTE VELOCITY" (from the region's start, 1920 ticks a beat)
-- and "KAVRIN done read COUNT". Environment: KAVRIN_SESSION_DIR, KAVRIN_SESSION_NAME.
io.stdout:setvbuf ("no")

local dir = assert (os.getenv ("KAVRIN_SESSION_DIR"), "KAVRIN_SESSION_DIR not set")
local name = assert (os.getenv ("KAVRIN_SESSION_NAME"), "KAVRIN_SESSION_NAME not set")
local step = assert (os.getenv ("KAVRIN_STEP"), "KAVRIN_STEP not set")
local function out (...) print ("KAVRIN", ...) end

assert (AudioEngine:set_backend ("None (Dummy)", "", ""), "no dummy backend")

if step == "create" then
	local bpm = assert (tonumber (os.getenv ("KAVRIN_BPM")), "KAVRIN_BPM not set")
	local seconds = assert (tonumber (os.getenv ("KAVRIN_SECONDS")), "KAVRIN_SECONDS not set")
	assert (create_session (dir, name, 48000), "could not create the session")
	local tm = Temporal.TempoMap.fetch_writable ()
	tm:set_tempo (Temporal.Tempo (bpm, bpm, 4), Temporal.timepos_t (0))
	Temporal.TempoMap.update (tm)
	local tracks = Session:new_midi_track (ARDOUR.ChanCount (ARDOUR.DataType ("midi"), 1),
		ARDOUR.ChanCount (ARDOUR.DataType ("audio"), 2), true, ARDOUR.PluginInfo (), nil, nil, 1, "groove",
		ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true, ARDOUR.PresentationInfo.Flag.MidiTrack)
	assert (tracks:size () == 1, "no MIDI track")
	local track = tracks:front ()
	local region = track:bounce_range (0, math.floor (seconds * 48000 + 0.5), ARDOUR.InterThreadInfo (),
		ARDOUR.LuaAPI.nil_proc (), false, "groove", false)
	assert (not region:isnil (), "no MIDI region")
	track:playlist ():add_region (region, Temporal.timepos_t (0), 1, false, 0, 0, false)
	Session:save_state ("", false, false, false, false, false)
	close_session ()
	out ("done", "create")
elseif step == "read" then
	assert (load_session (dir, name), "could not load the session")
	local count = 0
	for r in Session:get_routes ():iter () do
		local track = r:to_track ()
		if not track:isnil () and r:name () == "groove" then
			for region in track:playlist ():region_list ():iter () do
				local mr = region:to_midiregion ()
				assert (not mr:isnil (), "the region is not MIDI")
				out ("region", region:name (), region:length ():samples ())
				for note in ARDOUR.LuaAPI.note_list (mr:model ()):iter () do
					out ("note", note:time ():str (), note:note (), note:velocity ())
					count = count + 1
				end
			end
		end
	end
	close_session ()
	out ("done", "read", count)
else
	error ("unknown step " .. step)
end
