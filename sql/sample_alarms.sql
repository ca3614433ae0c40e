-- Sample alarms for the demo: three alarms of element SMF/SZ_01 (the templates that
-- client_robot replays) and a few of other elements, which it leaves alone.
INSERT INTO `alarm` (`alarm_seq`, `alarm_id`, `ne_id`, `alarm_code`, `alarm_title`,
  `event_time`, `alarm_type`, `orig_severity`, `pv_flag`, `ne_name`, `ne_type`,
  `object_name`, `object_uid`, `object_type`, `location_info`, `province`, `alarm_status`,
  `specific_problem`, `specific_problem_id`, `add_info`, `clear_type`, `clear_time`)
VALUES
  (1, 'SMF-SZ01-0001', 'SZ_01', 10023, 'N4 link to UPF \'upf-sz-3\' down',
   '2024-03-05 09:07:02', 'communication', 'critical', '1', 'smf-shenzhen-01', 'SMF',
   'n4/upf-sz-3', 'a3c1e7f0-0001', 'link', 'DC Futian, hall 2, rack B07', 'Guangdong', 1,
   'Heartbeat lost', 'SP-4001', '{"peer":"10.12.0.3","retries":3}', 0, NULL),
  (2, 'SMF-SZ01-0002', 'SZ_01', 20417, 'PDU session rejects above threshold',
   '2024-03-05 09:12:44', 'quality of service', 'major', '1', 'smf-shenzhen-01', 'SMF',
   'pdu\\dnn=internet', 'a3c1e7f0-0002', 'dnn', 'DC Futian, hall 2, rack B07', 'Guangdong', 1,
   'Reject ratio 7.5 % > 5 %', 'SP-2417', 'path C:\\smf\\logs\\session.log', 1,
   '2024-03-05 09:30:00.250000'),
  (3, 'SMF-SZ01-0003', 'SZ_01', 30001, 'Certificate expires in 7 days (证书即将过期)',
   '2024-03-06 00:00:00', 'processing', 'warning', '0', 'smf-shenzhen-01', 'SMF',
   'tls/sbi-server', 'a3c1e7f0-0003', 'certificate', 'Zürich backup site, Bâtiment Nord',
   'Guangdong', 0, 'Certificate expiry', 'SP-3001', '', 2, '2024-03-13 00:00:00'),
  (7, 'AMF-SZ01-0001', 'SZ_01', 10023, 'N2 association lost', '2024-03-05 08:00:00',
   'communication', 'critical', '1', 'amf-shenzhen-01', 'AMF', 'n2/gnb-4411', 'b0000001',
   'link', 'DC Futian', 'Guangdong', 1, 'SCTP down', 'SP-4002', '', 0, NULL),
  (5, 'SMF-GZ01-0001', 'GZ_01', 10023, 'N4 link to UPF down', '2024-03-05 08:30:00',
   'communication', 'major', '1', 'smf-guangzhou-01', 'SMF', 'n4/upf-gz-1', 'c0000001',
   'link', 'DC Tianhe', 'Guangdong', 1, 'Heartbeat lost', 'SP-4001', '', 0, NULL);
