-- sysbench's side of bench/element_floor.sh: the copies of a run of many elements, made
-- without client_robot. Each copy is client_robot's single-row insert transaction (START
-- TRANSACTION; the prepared insert of one of three templates; COMMIT), and the copies
-- follow client_robot's plan: a pass takes each element's three templates in turn, element
-- after element, and copy c of the run is step c of its pass; thread t of T makes copies
-- t, t + T, t + 2T, ... (the threads together take the steps in order, as the workers of
-- a run do). Element e (0-based) is NODE/E<e + 1, six digits>, whose latest number before
-- the run is 3, as in bench/elements.sh's table; its k-th copy is numbered 3 + k.
--   --elements=N  the elements the copies are spread over
-- The new id comes in the OK reply, without RETURNING (see bench/alarm_storm.lua).
sysbench.cmdline.options = {
  elements = {"Elements the copies are spread over", 1},
}

local insert = "INSERT INTO `alarm` (`alarm_seq`,`alarm_id`,`ne_id`,`alarm_code`,`alarm_title`," ..
  "`event_time`,`alarm_type`,`orig_severity`,`pv_flag`,`ne_name`,`ne_type`,`object_name`," ..
  "`object_uid`,`object_type`,`location_info`,`province`,`alarm_status`,`specific_problem`," ..
  "`specific_problem_id`,`add_info`,`clear_type`,`clear_time`) VALUES " ..
  "(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)"

-- The three templates of bench/elements.sh's table, in column order after alarm_seq; the
-- ne_id (second) and ne_type (tenth) are the element's.
local templates = {
  {"ALM-0001", "", 1001, "Link down", "2024-03-05 09:07:02", "communication", "critical",
   "P", "SMF Shenzhen 01", "NODE", "port-1/1", "uid-0001", "port", "rack 3, slot 1", "Guangdong",
   1, "loss of signal", "SP-17", "add info one", 0, "0000-00-00 00:00:00"},
  {"ALM-0002", "", 1002, "CPU high", "2024-03-05 09:08:00", "processing", "major",
   "P", "SMF Shenzhen 01", "NODE", "board-2", "uid-0002", "board", "rack 3, slot 2", "Guangdong",
   1, "threshold crossed", "SP-18", "add info two", 1, "2024-03-05 10:00:00.250000"},
  {"ALM-0003", "", 1003, "Fan failure", "2024-03-05 09:09:30", "equipment", "minor",
   "V", "SMF Shenzhen 01", "NODE", "fan-1", "uid-0003", "fan", "rack 3", "Guangdong",
   0, "fan stopped", "SP-19", "add info three", 2, "2024-03-05 11:00:00"},
}
-- Integer columns among the 22 (1-based, alarm_seq first).
local integer = {[1] = true, [4] = true, [17] = true, [21] = true}

local con, stmt, params
local copy

function thread_init()
  con = sysbench.sql.driver():connect()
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
  copy = sysbench.tid
end

function thread_done()
  stmt:close()
  con:disconnect()
end

function event()
  local steps = 3 * sysbench.opt.elements
  local pass = math.floor(copy / steps)
  local step = copy % steps
  local element = math.floor(step / 3)
  local template = templates[step % 3 + 1]
  params[1]:set(3 + pass * 3 + step % 3 + 1)
  for i = 1, 21 do params[i + 1]:set(template[i]) end
  params[3]:set(string.format("E%06d", element + 1))
  copy = copy + sysbench.opt.threads
  con:query("START TRANSACTION")
  stmt:execute()
  con:query("COMMIT")
end
