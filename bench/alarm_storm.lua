-- sysbench's side of bench/storm.sh: the single-row insert transaction client_robot
-- makes for every copy (START TRANSACTION; the insert of the 22 values of one of three
-- templates; COMMIT), on --threads connections. client_robot ends the insert with
-- RETURNING id on MariaDB 10.5 and later; here the new id comes in the OK reply instead,
-- because sysbench 1.0.20 crashes on the row set of a prepared statement's RETURNING
-- (and leaves it unread without it: "Commands out of sync"). The server then sends a
-- little less per copy to sysbench than to client_robot.
--   --prepare-each=off  the insert prepared once per thread, executed for every copy
--   --prepare-each=on   prepared, executed and closed for every copy
sysbench.cmdline.options = {
  ["prepare-each"] = {"Prepare the insert for every copy", false},
}

local insert = "INSERT INTO `alarm` (`alarm_seq`,`alarm_id`,`ne_id`,`alarm_code`,`alarm_title`," ..
  "`event_time`,`alarm_type`,`orig_severity`,`pv_flag`,`ne_name`,`ne_type`,`object_name`," ..
  "`object_uid`,`object_type`,`location_info`,`province`,`alarm_status`,`specific_problem`," ..
  "`specific_problem_id`,`add_info`,`clear_type`,`clear_time`) VALUES " ..
  "(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)"

-- The three templates of bench/storm.sh, in column order after alarm_seq.
local templates = {
  {"ALM-0001", "SZ_01", 1001, "Link down", "2024-03-05 09:07:02", "communication", "critical",
   "P", "SMF Shenzhen 01", "SMF", "port-1/1", "uid-0001", "port", "rack 3, slot 1", "Guangdong",
   1, "loss of signal", "SP-17", "add info one", 0, "0000-00-00 00:00:00"},
  {"ALM-0002", "SZ_01", 1002, "CPU high", "2024-03-05 09:08:00", "processing", "major",
   "P", "SMF Shenzhen 01", "SMF", "board-2", "uid-0002", "board", "rack 3, slot 2", "Guangdong",
   1, "threshold crossed", "SP-18", "add info two", 1, "2024-03-05 10:00:00.250000"},
  {"ALM-0003", "SZ_01", 1003, "Fan failure", "2024-03-05 09:09:30", "equipment", "minor",
   "V", "SMF Shenzhen 01", "SMF", "fan-1", "uid-0003", "fan", "rack 3", "Guangdong",
   0, "fan stopped", "SP-19", "add info three", 2, "2024-03-05 11:00:00"},
}
-- Integer columns among the 22 (1-based, alarm_seq first).
local integer = {[1] = true, [4] = true, [17] = true, [21] = true}

local con, stmt, params
local copy = 0

local function prepare()
  stmt = con:prepare(insert)
  params = {}
  for i = 1, 22 do
    if integer[i] then
      params[i] = stmt:bind_create(sysbench.sql.type.BIGINT)
    else
      params[i] = stmt:bind_create(sysbench.sql.type.VARCHAR, 128)
    end
  end
  stmt:bind_param(unpack(params))
end

function thread_init()
  con = sysbench.sql.driver():connect()
  if not sysbench.opt.prepare_each then prepare() end
end

function thread_done()
  if stmt and not sysbench.opt.prepare_each then stmt:close() end
  con:disconnect()
end

function event()
  if sysbench.opt.prepare_each then prepare() end
  local template = templates[copy % 3 + 1]
  -- Numbers unique per thread: thread t makes t, t + threads, ...
  params[1]:set(1000 + sysbench.tid + copy * sysbench.opt.threads)
  for i = 1, 21 do params[i + 1]:set(template[i]) end
  copy = copy + 1
  con:query("START TRANSACTION")
  stmt:execute()
  con:query("COMMIT")
  if sysbench.opt.prepare_each then stmt:close() end
end
