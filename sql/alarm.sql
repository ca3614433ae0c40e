-- The alarm table that client_robot reads its templates from and feeds with copies.
CREATE TABLE IF NOT EXISTS `alarm` (
  `id` BIGINT NOT NULL AUTO_INCREMENT,
  `alarm_seq` BIGINT,
  `alarm_id` VARCHAR(128),
  `ne_id` VARCHAR(64),
  `alarm_code` BIGINT,
  `alarm_title` VARCHAR(255),
  `event_time` VARCHAR(64),
  `alarm_type` VARCHAR(64),
  `orig_severity` VARCHAR(32),
  `pv_flag` VARCHAR(16),
  `ne_name` VARCHAR(128),
  `ne_type` VARCHAR(32),
  `object_name` VARCHAR(255),
  `object_uid` VARCHAR(128),
  `object_type` VARCHAR(64),
  `location_info` TEXT,
  `province` VARCHAR(64),
  `alarm_status` BIGINT,
  `specific_problem` VARCHAR(255),
  `specific_problem_id` VARCHAR(64),
  `add_info` TEXT,
  `clear_type` BIGINT,
  `clear_time` DATETIME(6) NULL,
  PRIMARY KEY (`id`),
  -- Serves both start-up reads without a sort: the templates (alarm_seq ascending, read
  -- backwards) and the latest alarm (alarm_seq descending, then id ascending).
  KEY `alarm_element_seq` (`ne_type`, `ne_id`, `alarm_seq` DESC, `id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;
